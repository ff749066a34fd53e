#include "ice/ice_conn.h"

#include <netinet/in.h>

namespace zandro::ice {

Result<void> check_peer_address(const std::optional<Endpoint>& peer, const Endpoint& target) {
  bool same = peer && *peer == target;
  if (same && target.address().is_v6()) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(peer->data());
    const auto* b = reinterpret_cast<const sockaddr_in6*>(target.data());
    same = a->sin6_flowinfo == b->sin6_flowinfo;
  }
  if (!same) return Error("ICE peer address mismatch");
  return success();
}

Task<Result<size_t>> IceConn::send_to(std::span<const uint8_t> datagram, Endpoint target) {
  if (auto checked = check_peer_address(remote_addr(), target); !checked) co_return std::move(checked).error();
  co_return co_await send(datagram);
}

}  // namespace zandro::ice
