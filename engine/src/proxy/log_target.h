#pragma once

// The exit relay's log target, one name for the events of every relay and
// flow, so that ZANDRO_LOG can select them.

#include <string_view>

namespace zandro::proxy {

inline constexpr std::string_view log_target = "zandro_engine::proxy";

}  // namespace zandro::proxy
