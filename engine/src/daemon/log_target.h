#pragma once

#include <string_view>

namespace zandro::daemon {

// The target of every log event of the local service.
inline constexpr std::string_view log_target = "zandro_engine::daemon";

}  // namespace zandro::daemon
