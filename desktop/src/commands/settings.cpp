#include "commands/settings.h"

#include <unordered_set>

#include "commands/language_catalog.h"
#include "commands/unicode_text.h"
#include "json/read.h"
#include "json/write.h"
#include "shell/call.h"

namespace zandro::settings {

namespace {

void write_pretty_string_list(std::string& out, const std::vector<std::string>& items, std::string_view indent) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    out += indent;
    out += "  ";
    json::write_string(out, items[i]);
    if (i + 1 < items.size()) out += ',';
    out += '\n';
  }
  out += indent;
  out += ']';
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What `json::invalid_type` says a value is, without the value itself.
std::string_view value_kind(std::string_view described) {
  for (std::string_view kind : {"null", "boolean", "integer", "floating point", "string", "sequence", "map"}) {
    if (starts_with(described, kind)) return kind;
  }
  return "value";
}

// A key as an error names it: at most max_shown_key scalar values, escaped
// the way JSON escapes control characters, with C1 controls, the backtick and
// the backslash escaped as well.
std::string shown_key(std::string_view key) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  size_t at = 0;
  for (size_t count = 0; at < key.size() && count < max_shown_key; ++count) {
    size_t start = at;
    char32_t c = text::next_scalar(key, at);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == '`' || (c >= 0x7F && c <= 0x9F)) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out.append(key.substr(start, at - start));
    }
  }
  if (at < key.size()) out += "\u2026";
  return out;
}

}  // namespace

Error without_contents(const Error& error) {
  const std::string& message = error.message();
  // The reader's quoted part always comes before its ", expected ..." tail,
  // and the tail (expected names, position) comes from the schema, so the last
  // such tail is the one to keep whatever the quoted text holds.
  size_t tail = message.rfind(", expected ");
  if (tail == std::string::npos) {
    // Parser faults and "missing field"/"duplicate field" name only the
    // grammar or the record's own keys.
    return error;
  }
  std::string_view rest = std::string_view(message).substr(tail);
  constexpr std::string_view invalid_type = "invalid type: ";
  constexpr std::string_view invalid_value = "invalid value: ";
  if (starts_with(message, invalid_type)) {
    return Error(std::string(invalid_type) + std::string(value_kind(message.substr(invalid_type.size()))) +
                 std::string(rest));
  }
  if (starts_with(message, invalid_value)) {
    return Error(std::string(invalid_value) + std::string(value_kind(message.substr(invalid_value.size()))) +
                 std::string(rest));
  }
  if (starts_with(message, "unknown variant ")) return Error("unknown variant" + std::string(rest));
  constexpr std::string_view unknown_field = "unknown field `";
  if (starts_with(message, unknown_field) && tail > unknown_field.size()) {
    // The key runs from the opening backtick to the one just before the tail.
    std::string_view key = std::string_view(message).substr(unknown_field.size(), tail - 1 - unknown_field.size());
    return Error(std::string(unknown_field) + shown_key(key) + "`" + std::string(rest));
  }
  return error;
}

Result<Settings> Settings::read(const json::Value& v) {
  Settings s;
  auto fields = json::read_record(
      v, "struct Settings",
      {
          {"language", json::Presence::defaulted, json::into(s.language, json::read_string)},
          {"country", json::Presence::defaulted, json::into(s.country, json::read_string)},
          {"mtu", json::Presence::defaulted, json::into(s.mtu, json::read_u16)},
          {"apiUrl", json::Presence::defaulted, json::into(s.apiUrl, json::read_string)},
          {"routing", json::Presence::defaulted, json::into(s.routing, api::RoutingConfig::deserialize)},
      },
      json::UnknownKeys::refuse);
  if (!fields) return without_contents(fields.error());
  return s;
}

std::string Settings::write_pretty() const {
  std::string out = "{\n  \"language\": ";
  json::write_string(out, language);
  out += ",\n  \"country\": ";
  json::write_string(out, country);
  out += ",\n  \"mtu\": ";
  json::write_u64(out, mtu);
  out += ",\n  \"apiUrl\": ";
  json::write_string(out, apiUrl);
  out += ",\n  \"routing\": {\n    \"mode\": ";
  json::write_string(out, api::to_text(routing.mode));
  out += ",\n    \"cidrs\": ";
  write_pretty_string_list(out, routing.cidrs, "    ");
  out += "\n  }\n}";
  return out;
}

void Settings::write_compact(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_string(w.key("language"), language);
  json::write_string(w.key("country"), country);
  json::write_u64(w.key("mtu"), mtu);
  json::write_string(w.key("apiUrl"), apiUrl);
  routing.serialize(w.key("routing"));
  w.end();
}

Result<void> normalize(api::RoutingConfig& routing) {
  // The engine's own list checks, in its order and with its messages.
  TRY(routing.ranges());
  std::unordered_set<std::string> seen;
  std::vector<std::string> unique;
  for (const std::string& entry : routing.cidrs) {
    std::string text = TRY(api::parse_cidr(entry)).to_string();
    if (seen.insert(text).second) unique.push_back(std::move(text));
  }
  routing.cidrs = std::move(unique);
  return success();
}

api::EngineConfig engine_config(const Settings& settings) {
  api::EngineConfig config;
  config.mode = api::Mode::client;
  config.country = settings.country;
  config.mtu = settings.mtu;
  config.apiUrl = settings.apiUrl;
  config.routing = settings.routing;
  return config;
}

Result<void> validate(const Settings& settings) {
  if (!i18n::find_language(settings.language)) return Error("Unsupported language");
  TRY(engine_config(settings).validate());
  // The broker client hands the URL to C calls, which would cut it short.
  TRY(shell::c_text(settings.apiUrl, "The broker URL"));
  return success();
}

}  // namespace zandro::settings
