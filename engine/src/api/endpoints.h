#pragma once

// The broker's endpoints as the sessions call them: one operation per request,
// each building its body, choosing its time limit and decoding its reply.

#include <boost/asio/ip/address_v4.hpp>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/broker_records.h"
#include "net/ip_address.h"

namespace zandro::api {

// Which side of a session posts or fetches candidate lines: "c" for the
// client, "s" for the exit peer.
enum class Side : char { client = 'c', exit_peer = 's' };

// The STUN and TURN servers for a new ICE agent.
Task<Result<AgentConfig>> agent_config(Api api);

// Asks for an exit peer in `country_code`, other than the ones already
// `attempted` (in the order they were attempted). Fails with
// Error::no_peers_available() when the broker has none left.
Task<Result<RemotePeer>> connect_init(Api api, std::string country_code, std::vector<net::IpAddress> attempted);

// Hands the chosen exit peer the client's tunnel address and description text.
Task<Result<void>> connect(Api api, std::string country_code, std::string uuid, boost::asio::ip::address_v4 local_ip,
                           std::string local_description);

// Offers this exit peer and waits, with no time limit, until the broker
// matches a client with it.
Task<Result<RemotePeer>> listen(Api api, std::string local_description);

// Posts one local candidate line (or "done") under `own` side's letter.
Task<Result<void>> publish_candidate(Api api, Side own, std::string uuid, std::string sdp);

// The candidate lines the `peer` side has posted for `uuid`.
Task<Result<std::vector<std::string>>> fetch_candidates(Api api, Side peer, std::string uuid);

}  // namespace zandro::api
