#pragma once

#include "async/asio.h"
#include "base/result.h"

namespace zandro::tunnel {

// The local service's start-up clean-up: removes the policy rules and routes
// an earlier run left behind, recognised only by the routing identifiers
// (table 15555, priorities 15550 to 15553, route protocol 242).
Task<Result<void>> cleanup_stale();

}  // namespace zandro::tunnel
