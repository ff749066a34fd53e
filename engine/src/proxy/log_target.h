#pragma once

#include <string_view>

namespace zandro::proxy {

inline constexpr std::string_view log_target = "zandro_engine::proxy";

}  // namespace zandro::proxy
