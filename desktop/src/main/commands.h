#pragma once

// The program's wiring of the page's commands: the shell asks this handler
// for every command that is not its own, on the thread that delivers the
// page's calls. It answers through the call, and returns false only for a
// name it does not know, which the shell then refuses.

#include "shell/call.h"

namespace zandro::commands {

// The shell's handler for the application's own commands (see dispatcher.h).
bool invoke_handler(shell::Call& call);

}  // namespace zandro::commands
