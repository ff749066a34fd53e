#include "daemon/sharing_supervisor.h"

#include "async/first_of.h"
#include "async/timeout.h"
#include "daemon/log_target.h"
#include "diagnostics/log.h"

namespace zandro::daemon {

Task<void> sharing_supervisor(api::EngineConfig config, runtime::StatusSender status, async::CancellationToken token,
                              std::chrono::steady_clock::duration restart_pause) {
  while (true) {
    // The session gets the service token itself: shutdown stops it directly.
    runtime::SessionParams params{config, status, token, std::nullopt, false};
    auto session = runtime::run(std::move(params));
    auto ended = co_await std::move(session);
    // An end caused by shutdown is no failure worth reporting.
    if (token.is_cancelled()) co_return;
    if (!ended) {
      LOG_ERROR(log_target, "Sharing runtime stopped; restarting", log::display("error", ended.error().message()));
    }
    auto pausing = async::first_of(token.cancelled(), async::sleep_for(restart_pause));
    auto [cancelled, paused] = co_await std::move(pausing);
    if (cancelled) co_return;
  }
}

}  // namespace zandro::daemon
