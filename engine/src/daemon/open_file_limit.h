#pragma once

// Start-up tuning of the service process, done once before the control socket
// is bound: connections and sessions hold descriptors, so the service takes
// all the open files its hard limit allows.

namespace zandro::daemon {

// Raises this process's soft limit of open files to its hard limit.
void raise_open_file_limit();

}  // namespace zandro::daemon
