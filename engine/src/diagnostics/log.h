#pragma once

// The engine's structured logging: a level, a target (the emitting module, such
// as "zandro_engine::daemon"), a message and named fields, written as one line
// to standard error and to the in-memory log ring.
//
//   LOG_INFO("zandro_engine::daemon", "Service started", log::display("socket", path));

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zandro::log {

// Most severe first.
enum class Level { error, warn, info, debug, trace };

struct LogField {
  std::string_view name;
  std::string value;  // as written after "name="
};

// The value as it displays. Control characters are escaped (\n, \t, \u{1b}, …)
// so that no value can start a line of its own or steer a terminal.
LogField display(std::string_view name, std::string_view value);
// The text in double quotes, with quotes, backslashes and control characters
// escaped.
LogField debug_text(std::string_view name, std::string_view text);
// The error's message; its causes, nearest first, follow as
// " name.sources=[cause, cause]". Control characters are escaped as in display.
LogField error(std::string_view name, const Error& error);

template <std::integral T>
requires(!std::same_as<T, bool>) LogField number(std::string_view name, T n) {
  return {name, std::to_string(n)};
}

// Whether the installed filter passes events of this level and target; nothing
// passes before install().
bool enabled(Level level, std::string_view target);

// Writes the event; callers have checked enabled() (the LOG_ macros do).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<LogField> fields);

// Makes logging live for the whole process, with the filter chosen by the value
// of ZANDRO_LOG (nullptr when unset). Only the first call has an effect.
void install(const char* filter_env_value);

// One log line: "<time> <LEVEL> <target>: <message> name=value ...\n", the time
// in UTC with microseconds ("<unknown time>" when it has no four-digit year),
// the message's control characters escaped as display() escapes them.
std::string format_line(std::chrono::sys_time<std::chrono::microseconds> now, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<LogField> fields);

}  // namespace zandro::log

// The fields are built only when the event passes the filter.
#define ZANDRO_LOG_EVENT(level, target, message, ...)             \
  do {                                                            \
    if (::zandro::log::enabled(level, target)) {                  \
      ::zandro::log::emit(level, target, message, {__VA_ARGS__}); \
    }                                                             \
  } while (0)

#define LOG_ERROR(target, message, ...) ZANDRO_LOG_EVENT(::zandro::log::Level::error, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) ZANDRO_LOG_EVENT(::zandro::log::Level::warn, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) ZANDRO_LOG_EVENT(::zandro::log::Level::info, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) ZANDRO_LOG_EVENT(::zandro::log::Level::debug, target, message, __VA_ARGS__)
#define LOG_TRACE(target, message, ...) ZANDRO_LOG_EVENT(::zandro::log::Level::trace, target, message, __VA_ARGS__)
