#include "runtime/exit_peer.h"
#include "runtime/session_bodies.h"

namespace zandro::runtime {

// The client session (TUN interface, exit peer search, client tunnel) is not
// part of this build yet; it ends at once with this error.
Task<Result<void>> run_client(SessionContext) {
  co_return Error("VPN client sessions are not available in this build");
}

Task<Result<void>> run_exit_peer(SessionContext session) {
  auto running = exit_peer_run(session);
  co_return co_await std::move(running);
}

}  // namespace zandro::runtime
