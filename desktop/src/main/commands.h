#pragma once

#include "shell/call.h"

namespace zandro::commands {

// The shell's handler for the application's own commands (see dispatcher.h).
bool invoke_handler(shell::Call& call);

}  // namespace zandro::commands
