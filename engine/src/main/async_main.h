#pragma once

#include "async/asio.h"
#include "base/result.h"
#include "main/args.h"

namespace zandro::main {

// The engine's asynchronous main: runs the mode the command line chose.
Task<Result<void>> async_main(Args args);

}  // namespace zandro::main
