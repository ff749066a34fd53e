#pragma once

// The client's UDP datagrams, grouped into flows by their address pair, each
// flow carried over a connected host socket of its own; replies are framed as
// IPv4 packets and sent straight to the client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "api/build_values.h"
#include "async/asio.h"
#include "async/cancellation.h"
#include "audit/session.h"
#include "base/result.h"
#include "ice/ice_conn.h"
#include "ice/traffic_counters.h"
#include "netstack/records.h"
#include "netstack/stack.h"
#include "proxy/flow_limits.h"

namespace zandro::proxy {

inline constexpr std::chrono::seconds udp_idle_timeout{120};
inline constexpr size_t udp_flow_table_size = 128;
inline constexpr size_t udp_flow_queue = 32;
inline constexpr size_t udp_reply_queue = 128;
inline constexpr size_t largest_udp_reply = 65507;

struct UdpLoopParams {
  netstack::UdpEndpoint endpoint;
  std::shared_ptr<ice::IceConn> conn;
  std::shared_ptr<ice::TrafficCounters> counters;
  std::shared_ptr<audit::AuditSession> session;
  async::CancellationToken cancel;
  FlowLimit limit;
  uint16_t mtu = api::default_mtu;
  // A parameter so that tests need not wait two minutes.
  std::chrono::steady_clock::duration idle_timeout = udp_idle_timeout;
};

// Runs until `cancel` or the end of the endpoint (success), or until a
// journal write, a reply send or the framing of a reply fails (that error).
// Flows still running are aborted and so recorded as interrupted.
Task<Result<void>> udp_loop(UdpLoopParams params);

// One reply as the IPv4 packet the client receives: 20-byte header (DF, TTL
// 64, identification 0), UDP header with its checksum (0 sent as 0xFFFF),
// then the payload. Fails for a payload longer than largest_udp_reply.
Result<std::vector<uint8_t>> frame_udp_reply(std::span<const uint8_t> payload, netstack::SocketAddress remote,
                                             netstack::SocketAddress client);

}  // namespace zandro::proxy
