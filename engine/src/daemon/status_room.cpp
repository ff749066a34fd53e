#include "daemon/status_room.h"

#include <algorithm>
#include <limits>
#include <string>

#include "api/status.h"
#include "ipc/framing.h"

namespace zandro::daemon {

namespace {

std::string_view longest_phase() {
  constexpr std::string_view phases[] = {api::phase::starting,  api::phase::connecting, api::phase::retrying,
                                         api::phase::connected, api::phase::listening,  api::phase::stopping,
                                         api::phase::stopped,   api::phase::error};
  return *std::max_element(std::begin(phases), std::end(phases),
                           [](std::string_view a, std::string_view b) { return a.size() < b.size(); });
}

// Every field at its widest, whatever the side: no record either side
// publishes can be longer.
api::Status widest_status(api::Mode mode) {
  constexpr uint64_t widest_count = std::numeric_limits<uint64_t>::max();
  api::Status s;
  s.phase = longest_phase();
  // Its JSON form takes the whole bound, quotes included.
  s.message = std::string(api::max_message_json_size - 2, 'x');
  s.mode = mode;
  s.localIp = "255.255.255.255";
  s.peer = "255.255.255.255:65535";
  s.peers = widest_count;
  s.bytesSent = widest_count;
  s.bytesReceived = widest_count;
  s.connectionAttempt = widest_count;
  s.connectionAttemptLimit = widest_count;
  return s;
}

}  // namespace

size_t largest_status_frame(const api::EngineConfig& config) {
  api::Status vpn = widest_status(api::Mode::client);
  vpn.routing = config.routing;
  api::Status sharing = widest_status(api::Mode::server);
  ipc::Response reply{ipc::Response::Status{{std::move(sharing), std::move(vpn)}}};
  std::string frame;
  reply.serialize(frame);
  return frame.size() + 1;
}

Result<void> check_status_room(const api::EngineConfig& config) {
  if (largest_status_frame(config) > ipc::max_frame) return Error(std::string(routing_too_long_message));
  return success();
}

}  // namespace zandro::daemon
