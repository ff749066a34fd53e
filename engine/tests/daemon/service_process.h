#pragma once

// The engine program with scripted sessions, run as the local service on a
// socket in a directory of its own, in a network namespace of its own so that
// its start-up clean-up and its sessions' routing touch nothing else. The
// process is killed and reaped when the object goes, whatever the test did.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/child_process.h"
#include "main/temp_dir.h"
#include "support/network_namespace.h"

namespace zandro::daemon {

struct ServiceOptions {
  // NAME=value entries for the service's environment.
  std::vector<std::string> environment;
  // A resource limit of the service, as `prlimit` takes it ("--nofile=64:64").
  std::optional<std::string> limit;
  // Runs in the service's network namespace before the service starts.
  std::function<void()> before_start;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});

  const std::string& socket() const { return socket_; }
  std::string path(const std::string& name) const { return dir_.file(name); }
  testutil::ChildProcess& process() { return *child_; }

  // Waits until the service answers a status request with its sharing side
  // listening; false if it does not get there within 20 seconds.
  bool wait_until_serving();

  // SIGTERM, then the process's end.
  testutil::ChildProcess::Exit stop();

 private:
  testing::NetworkNamespace network_;
  testutil::TempDir dir_;
  std::string socket_;
  std::optional<testutil::ChildProcess> child_;
};

// Starts a second service process on `socket` (in the current namespace) and
// waits for its end.
testutil::ChildProcess::Exit run_service_to_end(const std::string& socket, std::vector<std::string> arguments = {});

}  // namespace zandro::daemon
