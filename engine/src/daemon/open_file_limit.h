#pragma once

namespace zandro::daemon {

// Raises this process's soft limit of open files to its hard limit.
void raise_open_file_limit();

}  // namespace zandro::daemon
