#pragma once

// Room for a client session's routing list in the service's status replies.
// The session's status record carries the list as the user wrote it, and
// every status and watch reply carries both sides' records in one control
// frame: a list that leaves the reply larger than a frame would make those
// replies fail for every client for as long as the record holds it.

#include <cstddef>
#include <string_view>

#include "api/config.h"
#include "base/result.h"

namespace zandro::daemon {

inline constexpr std::string_view routing_too_long_message =
    "Routing list is too long for the service status; remove entries or the spaces around them";

// The size of the largest status reply frame, line feed included, that a
// client session of `config` can make the service send: both sides' phases,
// addresses and counts at their widest and their messages at their bound.
size_t largest_status_frame(const api::EngineConfig& config);

// Refuses a configuration whose largest status reply would not fit in a
// control frame.
Result<void> check_status_room(const api::EngineConfig& config);

}  // namespace zandro::daemon
