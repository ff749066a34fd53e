#pragma once

// The exit host's own addresses, as its routing marks them local (every
// address of every interface, and local routes such as a whole AnyIP range),
// so that the destination policy can refuse them without a system call per
// packet. The set is replaced as a whole whenever the host's addresses or
// local routes change; readers take the current set without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "async/asio.h"
#include "async/cancellation.h"
#include "base/result.h"

namespace zandro::proxy {

// IPv4 networks, host order, sorted by address, none inside another.
class LocalNetworks {
 public:
  struct Network {
    uint32_t address = 0;
    uint8_t prefix = 32;
  };
  explicit LocalNetworks(std::vector<Network> networks);
  bool contains(uint32_t address) const;

 private:
  std::vector<Network> networks_;
};

class LocalAddresses {
 public:
  // Reads the host's local table once; fails when routing netlink cannot be
  // opened or dumped.
  static Result<std::shared_ptr<LocalAddresses>> open();
  // A fixed set, for tests and for hosts whose routing never changes.
  static std::shared_ptr<LocalAddresses> fixed(std::vector<LocalNetworks::Network> networks);

  bool contains(uint32_t address) const { return std::atomic_load(&current_)->contains(address); }

  // Re-reads the set after every change the kernel announces, until
  // `cancel`; a failed re-read keeps the previous set and is retried at the
  // next announcement.
  Task<void> follow_changes(async::CancellationToken cancel);

 private:
  explicit LocalAddresses(std::shared_ptr<const LocalNetworks> initial) : current_(std::move(initial)) {}
  std::shared_ptr<const LocalNetworks> current_;
};

}  // namespace zandro::proxy
