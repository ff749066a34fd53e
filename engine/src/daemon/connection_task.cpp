#include "daemon/connection_task.h"

#include "async/first_of.h"
#include "daemon/log_target.h"
#include "daemon/serve_connection.h"
#include "diagnostics/log.h"

namespace zandro::daemon {

Task<void> connection_task(ipc::Stream stream, ipc::PeerCredentials credentials,
                           [[maybe_unused]] async::Semaphore::Permit permit, ServiceStatusReceiver status,
                           CommandSender commands, async::CancellationToken token) {
  auto serving =
      async::first_of(token.cancelled(), serve_connection(stream, credentials, std::move(status), std::move(commands)));
  auto [cancelled, served] = co_await std::move(serving);
  error_code ignored;
  stream.close(ignored);
  // A connection abandoned at shutdown reports whatever its handler was
  // interrupted in; that is no failure of the connection.
  if (!cancelled && served && !served->ok()) {
    LOG_DEBUG(log_target, "Control connection closed", log::display("error", served->error().message()));
  }
}

}  // namespace zandro::daemon
