#pragma once

// A session run in the foreground for a controller (a terminal, or a parent
// process over --stdio) instead of under the local service. Standard output
// carries only status lines; logs go to standard error.

#include "async/asio.h"
#include "base/result.h"
#include "main/args.h"

namespace zandro::main {

// One client or exit-peer session in the foreground, configured by the options
// or, with --stdio, by a JSON line on standard input. Its status changes go to
// standard output; SIGINT, SIGTERM or, with --stdio, more input stops it.
Task<Result<void>> run_foreground(Args args);

}  // namespace zandro::main
