#include "ice/connection_state.h"

#include <nice/agent.h>

namespace zandro::ice {

std::string_view name(IceState state) {
  switch (state) {
    case IceState::Unspecified: return "Unspecified";
    case IceState::New: return "New";
    case IceState::Checking: return "Checking";
    case IceState::Connected: return "Connected";
    case IceState::Completed: return "Completed";
    case IceState::Failed: return "Failed";
    case IceState::Disconnected: return "Disconnected";
    case IceState::Closed: return "Closed";
  }
  return "Unspecified";
}

IceState state_from_nice(unsigned nice_component_state) {
  switch (nice_component_state) {
    case NICE_COMPONENT_STATE_DISCONNECTED:
    case NICE_COMPONENT_STATE_GATHERING: return IceState::New;
    case NICE_COMPONENT_STATE_CONNECTING: return IceState::Checking;
    case NICE_COMPONENT_STATE_CONNECTED: return IceState::Connected;
    case NICE_COMPONENT_STATE_READY: return IceState::Completed;
    case NICE_COMPONENT_STATE_FAILED: return IceState::Failed;
    default: return IceState::Unspecified;
  }
}

}  // namespace zandro::ice
