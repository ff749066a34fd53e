#pragma once

// Letting a launcher's application into the VPN: the control connection asks
// this before it answers a launch request. A launcher is admitted only for the
// user who connected, only from a launcher scope of that user's slice, and
// only while application routing is installed; admission holds the routing
// context's lock.

#include <optional>
#include <string_view>

#include "apps/app_routing_context.h"
#include "apps/system.h"
#include "async/asio.h"
#include "base/result.h"
#include "ipc/unix/control_socket.h"

namespace zandro::apps {

// Checks the text of a launcher's /proc/{pid}/cgroup: its cgroup version 2
// path must be a launcher scope ("zandro-app-....scope") directly inside the
// slice at `slice_path`.
Result<void> check_launcher_cgroup(std::string_view cgroup_file, std::string_view slice_path);

// Admits a launcher to application routing: it must belong to the user who
// connected and run in a launcher scope of that user's VPN slice; then the
// marking rule is refreshed.
Task<Result<void>> prepare_launch(std::optional<ipc::PeerCredentials> launcher, apps::AppRouting app_routing,
                                  System system = {});

}  // namespace zandro::apps
