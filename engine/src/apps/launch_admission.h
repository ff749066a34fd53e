#pragma once

#include <optional>

#include "async/asio.h"
#include "base/result.h"
#include "ipc/unix/control_socket.h"
#include "runtime/session.h"

namespace zandro::apps {

// Admits a launcher to application routing: it must belong to the user who
// connected and run in a launcher scope of that user's VPN slice; then the
// marking rule is refreshed.
Task<Result<void>> prepare_launch(std::optional<ipc::PeerCredentials> launcher, runtime::AppRouting app_routing);

}  // namespace zandro::apps
