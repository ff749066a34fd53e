#pragma once

// Which log events are written, from the directives of ZANDRO_LOG. The logger
// installs one filter when logging starts; a filter is a value, only read
// after it is built, so any thread may ask it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log.h"

namespace zandro::log {

// Which events are written, from comma-separated directives: "level" for every
// target, "target=level" for targets beginning with that text, or "target" for
// every level there. A level enables itself and everything more severe; "off"
// enables nothing. The directive with the longest matching target decides, and
// an event no directive matches is not written.
class Filter {
 public:
  static constexpr std::string_view default_directives = "zandro_engine=info";

  // Empty when a directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter for a ZANDRO_LOG value (nullptr when unset): the default when
  // it is unset, not UTF-8 or does not parse; an empty value enables nothing.
  static Filter from_env(const char* value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty for every target
    // The most verbose level written; empty for "off".
    std::optional<Level> most_verbose;
  };

  std::vector<Directive> directives_;
};

}  // namespace zandro::log
