#include "runtime/session_bodies.h"

namespace zandro::runtime {

// The peer sessions themselves (ICE, TUN, exit relay, audit journal) are not
// part of this build yet; a session ends at once with this error.
Task<Result<void>> run_client(SessionContext) { co_return Error("Peer sessions are not available in this build"); }

Task<Result<void>> run_exit_peer(SessionContext) { co_return Error("Peer sessions are not available in this build"); }

}  // namespace zandro::runtime
