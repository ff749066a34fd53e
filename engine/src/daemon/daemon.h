#pragma once

// The local service: the engine's long-running mode, which shares this machine
// as an exit peer and runs the VPN for local clients that talk to it over one
// control socket.
//
// How its parts fit. run() binds the control socket, removes the routing and
// nftables state an earlier run left, then starts three service tasks beside
// its accept loop. The sharing supervisor runs the exit-peer session for the
// service's whole life and publishes that side's status. The command executor
// takes commands off a bounded queue one at a time and is the only task that
// starts or stops the client VPN session; it publishes the VPN side's status.
// The status watcher joins both sides into the one service status that
// connections read and watch. The accept loop gives each accepted connection a
// task of its own, at most 32 at once (a connection beyond that is closed
// unanswered, so a flood never holds the loop up); a connection serves one
// request, answering status, watch, diagnostics and audit queries itself and
// handing commands to the executor's queue with a one-shot channel for the
// answer (a full queue is refused, never waited for). The tasks run on the
// runtime's workers and share only the command queue, the watched values and
// the one audit viewer permit.
// Cancelling the main token cancels the service token that the service tasks
// and connections stop on, and run() joins them all before it returns; a
// service task that ends by itself ends the service with an error.

#include <string>

#include "api/config.h"
#include "async/cancellation.h"
#include "base/result.h"

namespace zandro::daemon {

// The local service: cleans up what an earlier run left behind, then serves
// the control socket at `socket_path` until `main_token` is cancelled or it
// fails. Success when the token ended it; otherwise the error that did.
Task<Result<void>> run(api::EngineConfig config, std::string socket_path, async::CancellationToken main_token);

}  // namespace zandro::daemon
