#pragma once

// The routing-netlink connection through which routes and rules are installed
// and removed, and the record of what one owner installed through it.

#include <cstdint>
#include <memory>
#include <vector>

#include "async/asio.h"
#include "base/result.h"
#include "tunnel/netlink_message.h"

namespace zandro::tunnel {

// Requests to the kernel's routing netlink, answered one at a time in the
// order they were made.
class NetlinkConnection {
 public:
  virtual ~NetlinkConnection() = default;

  // Sends one request and collects the kernel's answers to it: the messages of
  // a dump, nothing for an acknowledged change. A refusal is the kernel's
  // error as an operating-system error.
  virtual Task<Result<std::vector<NetlinkMessage>>> request(uint16_t type, uint16_t flags, NetlinkMessage message) = 0;
};

// A connection with the routes and rules installed through it, each recorded
// once the kernel acknowledged it, oldest first.
struct NetlinkRouting {
  std::shared_ptr<NetlinkConnection> handle;
  std::vector<NetlinkMessage> routes;
  std::vector<NetlinkMessage> rules;
};

// Opens a routing-netlink socket driven by the current runtime's workers; the
// operating system's error when it cannot.
Result<NetlinkRouting> netlink_handle();

}  // namespace zandro::tunnel
