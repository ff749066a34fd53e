#pragma once

// The ICE agent of one negotiation, with what the sessions need around it:
// the lost flag, the local candidate lines, the addresses that must stay
// reachable outside the tunnel and whether a TURN server was configured.

#include <boost/asio/ip/address_v4.hpp>
#include <memory>
#include <set>
#include <string_view>

#include "api/api.h"
#include "async/queue.h"
#include "async/watch.h"
#include "base/result.h"
#include "ice/nice_agent.h"

namespace zandro::ice {

struct IceAgent {
  // Shared with the IceConn made from it.
  std::shared_ptr<Agent> ice_agent;
  // Raised when the connection fails or is closed; never lowered.
  async::WatchReceiver<bool> lost;
  // One line per gathered local candidate, then "done". Shared so that a
  // reader task can never outlive it.
  std::shared_ptr<async::QueueReceiver<std::string>> local_candidate_queue;
  // The servers of the session's own transport, which must stay reachable
  // outside the tunnel: the broker and the STUN and TURN servers, as
  // resolved. The selected pair's remote address joins them in the client
  // tunnel, which follows it from pair to pair; an address that only the
  // peer or the broker named never does. Ascending, without duplicates.
  std::set<boost::asio::ip::address_v4> bypass_addresses;
  bool turn_configured = false;

  // Parses one candidate line (leading blanks, "a=" and "candidate:" may be
  // missing) and gives it to the agent. Its address is not a bypass address.
  Result<void> add_remote_candidate(std::string_view line);
};

// Asks the broker for the STUN and TURN servers, resolves them and the
// broker's own host, and creates the agent. Gathering starts in connect().
Task<Result<IceAgent>> new_agent(api::Api broker);

// The holder around a new agent made with `settings`; the TURN flag follows
// settings.turn.
Result<IceAgent> make_ice_agent(const AgentSettings& settings, std::set<boost::asio::ip::address_v4> bypass_addresses);

// Completes only once the connection is lost: "Peer connection lost", or the
// error of state_channel_closed_error() when the agent is gone.
Task<Error> wait_connection_lost(async::WatchReceiver<bool>& lost);
Error state_channel_closed_error();

// Closes the agent; a failure is logged, never returned.
Task<void> close_agent(IceAgent& agent);

}  // namespace zandro::ice
