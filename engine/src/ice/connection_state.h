#pragma once

// The connection states the sessions reason about, and how libnice's
// component states map onto them.

#include <string_view>

namespace zandro::ice {

enum class IceState { Unspecified, New, Checking, Connected, Completed, Failed, Disconnected, Closed };

std::string_view name(IceState state);

// libnice reports a component as disconnected (nothing started yet),
// gathering, connecting, connected (a working pair), ready (checks concluded,
// the pair is final) or failed. Closing an agent is ours to report: libnice
// has no state for it.
IceState state_from_nice(unsigned nice_component_state);

// Failed and Closed end a connection for good; a connection is never lost
// while it is merely Disconnected.
inline bool ends_connection(IceState state) {
  return state == IceState::Failed || state == IceState::Closed;
}

}  // namespace zandro::ice
