#pragma once

// Process start shared by the program and its test build: the context is
// built, the runtime started, and the shell run.

#include <functional>

#include "shell/application.h"

namespace zandro::shell {

// Returns the process's exit status.
int run(const AssetTable& assets, Builder builder);

}  // namespace zandro::shell
