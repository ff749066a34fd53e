#pragma once

// Process start shared by the program and its test build: the context is built
// on a thread with a large stack, the runtime started, and the shell run.

#include <functional>

#include "shell/application.h"

namespace zandro::desktop {

// Returns the process's exit status.
int run(const shell::AssetTable& assets, shell::Builder builder);

}  // namespace zandro::desktop
