#include "proxy/local_addresses.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>

#include "async/first_of.h"
#include "diagnostics/log.h"
#include "proxy/log_target.h"
#include "tunnel/netlink_message.h"

namespace zandro::proxy {

namespace {

// The kernel fills a dump datagram up to 32 KiB; the rest is headroom.
constexpr size_t receive_buffer_size = size_t{64} * 1024;
// A dump that a concurrent change interrupted is read again, a few times.
constexpr int dump_attempts = 3;

using Network = LocalNetworks::Network;

uint32_t prefix_mask(uint8_t prefix) {
  return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using SocketPtr = std::unique_ptr<mnl_socket, SocketCloser>;

Result<SocketPtr> open_socket(unsigned groups, int flags) {
  SocketPtr socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | flags));
  if (!socket) return Error::system(errno);
  if (mnl_socket_bind(socket.get(), groups, MNL_SOCKET_AUTOPID) < 0) return Error::system(errno);
  return socket;
}

std::span<const uint8_t> payload_of(const nlmsghdr* header) {
  return {static_cast<const uint8_t*>(mnl_nlmsg_get_payload(header)), header->nlmsg_len - MNL_NLMSG_HDRLEN};
}

// A route message's table: the attribute when the kernel sent one (tables
// above 255 have only that), else the header's byte.
uint32_t table_of(std::span<const uint8_t> message, const rtmsg& route) {
  return tunnel::find_u32(message, sizeof(rtmsg), RTA_TABLE).value_or(route.rtm_table);
}

int take_local_route(const nlmsghdr* header, void* found) {
  std::span<const uint8_t> message = payload_of(header);
  auto route = tunnel::message_header<rtmsg>(message);
  if (!route || route->rtm_family != AF_INET || route->rtm_type != RTN_LOCAL || route->rtm_dst_len > 32 ||
      table_of(message, *route) != RT_TABLE_LOCAL) {
    return MNL_CB_OK;
  }
  uint32_t address = 0;
  if (auto destination = tunnel::find_attribute(message, sizeof(rtmsg), RTA_DST)) {
    if (destination->size() != 4) return MNL_CB_OK;
    for (uint8_t byte : *destination) address = address << 8 | byte;
  }
  static_cast<std::vector<Network>*>(found)->push_back({address, route->rtm_dst_len});
  return MNL_CB_OK;
}

Result<std::vector<Network>> dump_once() {
  auto opened = open_socket(0, 0);
  if (!opened) return std::move(opened).error();
  SocketPtr socket = std::move(opened).value();
  // Lets the kernel filter by table and type (Linux 4.20 on); older kernels
  // send every route and the callback filters instead.
  int strict = 1;
  setsockopt(mnl_socket_get_fd(socket.get()), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &strict, sizeof strict);

  std::vector<uint8_t> buffer(receive_buffer_size);
  const uint32_t sequence = 1;
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_GETROUTE;
  header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  header->nlmsg_seq = sequence;
  auto request = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  request->rtm_family = AF_INET;
  request->rtm_table = RT_TABLE_LOCAL;
  request->rtm_type = RTN_LOCAL;
  if (mnl_socket_sendto(socket.get(), header, header->nlmsg_len) < 0) return Error::system(errno);

  uint32_t port = mnl_socket_get_portid(socket.get());
  std::vector<Network> found;
  while (true) {
    ssize_t received = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    int run = mnl_cb_run(buffer.data(), static_cast<size_t>(received), sequence, port, take_local_route, &found);
    if (run == MNL_CB_STOP) return found;
    // EINTR here means the dump was interrupted by a change (NLM_F_DUMP_INTR).
    if (run < 0) return Error::system(errno);
  }
}

Result<std::shared_ptr<const LocalNetworks>> dump_local_networks() {
  for (int attempt = 1;; ++attempt) {
    auto dumped = dump_once();
    if (dumped) return std::make_shared<const LocalNetworks>(std::move(dumped).value());
    if (dumped.error().os_code() != EINTR || attempt == dump_attempts) {
      return std::move(dumped).error().context("Cannot read the host's local addresses");
    }
  }
}

// Whether an announcement may change the local set: any address change, a
// change in the local table, or announcements lost to an overrun. Changes in
// other tables (a busy main table) cost nothing but this look.
bool touches_local_set(std::span<const uint8_t> datagram) {
  auto header = reinterpret_cast<const nlmsghdr*>(datagram.data());
  int left = static_cast<int>(datagram.size());
  for (; mnl_nlmsg_ok(header, left); header = mnl_nlmsg_next(header, &left)) {
    switch (header->nlmsg_type) {
      case RTM_NEWADDR:
      case RTM_DELADDR: return true;
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        std::span<const uint8_t> message = payload_of(header);
        auto route = tunnel::message_header<rtmsg>(message);
        if (route && table_of(message, *route) == RT_TABLE_LOCAL) return true;
        break;
      }
      default: break;
    }
  }
  return false;
}

// Reads every announcement waiting on the non-blocking socket; whether any
// of them may change the local set.
Result<bool> drain(mnl_socket* socket, std::vector<uint8_t>& buffer) {
  bool changed = false;
  while (true) {
    ssize_t received = recv(mnl_socket_get_fd(socket), buffer.data(), buffer.size(), MSG_TRUNC);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      if (errno == ENOBUFS) {
        changed = true;
      } else if (errno != EINTR) {
        return Error::system(errno);
      }
      continue;
    }
    auto size = static_cast<size_t>(received);
    if (size > buffer.size() || touches_local_set(std::span<const uint8_t>(buffer.data(), size))) changed = true;
  }
}

Task<Result<void>> readable(asio::posix::stream_descriptor& descriptor) {
  auto [ec] = co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(use_task));
  if (ec) co_return to_error(ec);
  co_return success();
}

}  // namespace

LocalNetworks::LocalNetworks(std::vector<Network> networks) {
  for (Network& network : networks) {
    if (network.prefix > 32) network.prefix = 32;
    network.address &= prefix_mask(network.prefix);
  }
  std::ranges::sort(networks, [](const Network& a, const Network& b) {
    return a.address != b.address ? a.address < b.address : a.prefix < b.prefix;
  });
  // Networks are nested or apart, so one that is inside any kept network is
  // inside the last one kept.
  for (const Network& network : networks) {
    if (!networks_.empty()) {
      const Network& last = networks_.back();
      if ((network.address & prefix_mask(last.prefix)) == last.address) continue;
    }
    networks_.push_back(network);
  }
}

bool LocalNetworks::contains(uint32_t address) const {
  // Only the last network starting at or below the address can hold it.
  auto after = std::ranges::upper_bound(networks_, address, {}, &Network::address);
  if (after == networks_.begin()) return false;
  const Network& candidate = *std::prev(after);
  return (address & prefix_mask(candidate.prefix)) == candidate.address;
}

Result<std::shared_ptr<LocalAddresses>> LocalAddresses::open() {
  auto networks = dump_local_networks();
  if (!networks) return std::move(networks).error();
  return std::shared_ptr<LocalAddresses>(new LocalAddresses(std::move(networks).value()));
}

std::shared_ptr<LocalAddresses> LocalAddresses::fixed(std::vector<LocalNetworks::Network> networks) {
  return std::shared_ptr<LocalAddresses>(
      new LocalAddresses(std::make_shared<const LocalNetworks>(std::move(networks))));
}

Task<void> LocalAddresses::follow_changes(async::CancellationToken cancel) {
  auto opened = open_socket(RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, SOCK_NONBLOCK);
  if (!opened) {
    LOG_WARN(log_target,
             "Changes of the host's local addresses cannot be followed; the exit relay keeps the set "
             "it read at the start",
             log::error("error", opened.error()));
    co_return;
  }
  SocketPtr socket = std::move(opened).value();
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, mnl_socket_get_fd(socket.get()));
  // The mnl socket owns the descriptor and closes it.
  struct Release {
    asio::posix::stream_descriptor& descriptor;
    ~Release() { descriptor.release(); }
  } release{descriptor};
  std::vector<uint8_t> buffer(receive_buffer_size);

  // A change between the first read and the subscription is caught by
  // reading once more now that announcements are queued.
  bool changed = true;
  while (true) {
    if (changed) {
      auto networks = dump_local_networks();
      if (networks) {
        std::atomic_store(&current_, std::move(networks).value());
      } else {
        LOG_WARN(log_target, "Cannot re-read the host's local addresses; keeping the previous set",
                 log::error("error", networks.error()));
      }
    }
    auto waiting = async::first_of(cancel.cancelled(), async::abortable(readable(descriptor)));
    auto [cancelled, ready] = co_await std::move(waiting);
    if (cancelled) co_return;
    Result<bool> drained = ready->ok() ? drain(socket.get(), buffer) : Result<bool>(std::move(*ready).error());
    if (!drained) {
      LOG_WARN(log_target,
               "Stopped following changes of the host's local addresses; the exit relay keeps the "
               "last set it read",
               log::error("error", drained.error()));
      co_return;
    }
    changed = *drained;
  }
}

}  // namespace zandro::proxy
