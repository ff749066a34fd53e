#pragma once

// The first task of the process, run by main() on the runtime it builds once
// logging is installed: it picks the mode and runs it to its end, and its
// result becomes the exit status.

#include "async/asio.h"
#include "base/result.h"
#include "main/args.h"

namespace zandro::main {

// The engine's asynchronous main: runs the mode the command line chose.
Task<Result<void>> async_main(Args args);

}  // namespace zandro::main
