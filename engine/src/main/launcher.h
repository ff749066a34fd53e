#pragma once

// The launcher mode: starts a program whose traffic takes the VPN, once the
// local service has admitted this process's scope (see
// apps/launch_admission.h). The service decides; the launcher, run by the user,
// only asks and then waits for its program.

#include <string>
#include <vector>

#include "async/asio.h"
#include "base/result.h"

namespace zandro::main {

// Asks the local service at `socket_path` to route this process's scope, then
// starts `program` (name first, raw bytes) as a child in the same scope,
// reports its process id as {"started":N} on standard output and waits for it.
// Succeeds exactly when the program exits with status 0.
Task<Result<void>> run_launcher(std::string socket_path, std::vector<std::string> program);

// A wait status as people read it: "exit status: 3", "signal: 9 (SIGKILL)",
// with " (core dumped)" when there is a core.
std::string describe_wait_status(int status);

}  // namespace zandro::main
