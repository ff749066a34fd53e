#pragma once

// The local service's log target, one name for all its events, so that
// ZANDRO_LOG can select them.

#include <string_view>

namespace zandro::daemon {

// The target of every log event of the local service.
inline constexpr std::string_view log_target = "zandro_engine::daemon";

}  // namespace zandro::daemon
