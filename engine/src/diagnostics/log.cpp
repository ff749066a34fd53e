#include "diagnostics/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/utf8.h"
#include "diagnostics/log_filter.h"
#include "diagnostics/log_ring.h"

namespace zandro::log {
namespace {

// Null until install(): nothing is written before logging is set up.
std::atomic<const Filter*> installed_filter{nullptr};

void append_code_point_escape(std::string& out, unsigned code_point) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", code_point);
  out += buf;
}

// Control characters (C0, DEL and C1) are escaped so a value can neither end
// the line nor carry terminal escape sequences; with `quoted`, quotes and
// backslashes too, so the quoted form reads back unambiguously.
std::string escaped(std::string_view raw, bool quoted) {
  std::string text = replace_invalid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\0': out += "\\0"; continue;
      case '"':
      case '\\':
        if (quoted) out += '\\';
        out += static_cast<char>(c);
        continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_code_point_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F; the decoded text guarantees a continuation byte here.
      append_code_point_escape(out, static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Right-aligned in five columns, in the order of Level.
constexpr const char* level_texts[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};

std::string time_text(std::chrono::sys_time<std::chrono::microseconds> now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  year_month_day date{day};
  hh_mm_ss time{now - day};
  int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return "<unknown time>";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld.%06lldZ", year, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<long long>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return buf;
}

}  // namespace

LogField display(std::string_view name, std::string_view value) {
  return {name, escaped(value, false)};
}

LogField debug_text(std::string_view name, std::string_view text) {
  return {name, "\"" + escaped(text, true) + "\""};
}

LogField error(std::string_view name, const Error& error) {
  std::string value = escaped(error.message(), false);
  if (const Error* cause = error.cause()) {
    value += " " + std::string(name) + ".sources=[";
    for (; cause != nullptr; cause = cause->cause()) {
      value += escaped(cause->message(), false);
      if (cause->cause() != nullptr) value += ", ";
    }
    value += "]";
  }
  return {name, std::move(value)};
}

bool enabled(Level level, std::string_view target) {
  const Filter* filter = installed_filter.load(std::memory_order_acquire);
  return filter != nullptr && filter->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<LogField> fields) {
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  // A failed standard-error write costs only that copy of the line (the ring
  // has it); logging must never stop the engine.
  (void)diagnostics::LogWriter().write(format_line(now, level, target, message, fields));
}

void install(const char* filter_env_value) {
  static std::once_flag once;
  std::call_once(once, [filter_env_value] {
    // Lives as long as the process: any thread may consult it until exit.
    installed_filter.store(new Filter(Filter::from_env(filter_env_value)), std::memory_order_release);
  });
}

std::string format_line(std::chrono::sys_time<std::chrono::microseconds> now, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<LogField> fields) {
  std::string line = time_text(now);
  line += ' ';
  line += level_texts[static_cast<size_t>(level)];
  line += ' ';
  line += target;
  line += ": ";
  // Messages quote errors, and errors quote peers and the broker: escaped as
  // a displayed field is, a message can neither start a line nor steer a
  // terminal.
  line += escaped(message, false);
  for (const LogField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.value;
  }
  line += '\n';
  return line;
}

}  // namespace zandro::log
