#pragma once

// What application routing shares between the client session that installs it
// and the control connections that admit launchers: the user's VPN slice,
// behind an async lock. Install, admission and removal each hold the lock for
// their whole operation, so none sees the slice half set up.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/mutex.h"

namespace zandro::apps {

// The cgroup path (relative to the cgroup root) of the connected user's VPN
// slice while application routing is installed, nothing otherwise. Every whole
// operation on application routing holds its lock.
using AppRoutingContext = async::Locked<std::optional<std::string>>;

// Application routing requested by the local service for one user.
struct AppRouting {
  std::shared_ptr<AppRoutingContext> context;
  uint32_t uid = 0;
};

}  // namespace zandro::apps
