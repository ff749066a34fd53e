/*
 * Hands a session to the client or exit-peer body and returns that body's result unchanged.
 */
#include "runtime/client_session.h"
#include "runtime/exit_peer.h"
#include "runtime/session_bodies.h"

namespace zandro::runtime {

Task<Result<void>> run_client(SessionContext session) {
  auto running = run_client_session(session);
  co_return co_await std::move(running);
}

Task<Result<void>> run_exit_peer(SessionContext session) {
  // No times are passed, so sharing runs on the default SharingTimes.
  auto running = exit_peer_run(session);
  co_return co_await std::move(running);
}

}  // namespace zandro::runtime
