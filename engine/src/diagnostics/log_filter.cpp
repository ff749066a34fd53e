#include "diagnostics/log_filter.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace zandro::log {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// nullopt for a name that is no level; an inner nullopt for "off".
std::optional<std::optional<Level>> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> levels[] = {
      {"error", Level::error}, {"warn", Level::warn},   {"info", Level::info},
      {"debug", Level::debug}, {"trace", Level::trace},
  };
  if (equals_ignoring_case(name, "off")) return std::optional<Level>();
  for (auto [text, level] : levels) {
    if (equals_ignoring_case(name, text)) return std::optional<Level>(level);
  }
  return std::nullopt;
}

// Module paths: letters, digits, '_', ':', '-' and '.'.
bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    size_t comma = directives.find(',');
    std::string_view piece = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    if (piece.empty()) continue;

    size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(piece)) {
        filter.directives_.push_back({"", *level});
      } else if (is_target(piece)) {
        filter.directives_.push_back({std::string(piece), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = piece.substr(0, equals);
    auto level = parse_level(piece.substr(equals + 1));
    if (!is_target(target) || !level) return std::nullopt;
    filter.directives_.push_back({std::string(target), *level});
  }
  return filter;
}

Filter Filter::from_env(const char* value) {
  // Level names and targets are ASCII, so a value that is not UTF-8 never
  // parses and falls back to the default like any other unusable value.
  if (value != nullptr) {
    if (auto filter = parse(value)) return *std::move(filter);
  }
  return *parse(default_directives);
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* decisive = nullptr;
  for (const Directive& d : directives_) {
    // ">=" lets a later directive for the same target override an earlier one.
    if (target.starts_with(d.target) && (decisive == nullptr || d.target.size() >= decisive->target.size())) {
      decisive = &d;
    }
  }
  return decisive != nullptr && decisive->most_verbose && level <= *decisive->most_verbose;
}

}  // namespace zandro::log
