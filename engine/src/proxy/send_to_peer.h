#pragma once

#include <cstdint>
#include <span>

#include "async/asio.h"
#include "base/result.h"
#include "ice/ice_conn.h"
#include "ice/traffic_counters.h"

namespace zandro::proxy {

// Sends one IPv4 packet to the client, cut into fragments of at most `mtu`
// bytes, each fragment awaited before the next so that they leave in offset
// order. Every fragment sent whole is added to counters.sent. A malformed
// packet too large for the MTU is dropped and counts as sent.
Task<Result<void>> send_to_peer(ice::IceConn& conn, std::span<const uint8_t> packet, ice::TrafficCounters& counters,
                                uint16_t mtu);

}  // namespace zandro::proxy
