#include "daemon/status_watcher.h"

#include <array>
#include <optional>
#include <string>

#include "async/first_of.h"
#include "daemon/log_target.h"
#include "diagnostics/log.h"

namespace zandro::daemon {

Task<void> status_watcher(StatusReceiver sharing, StatusReceiver vpn, ServiceStatusSender combined,
                          async::CancellationToken token) {
  // Sharing phase and message, VPN phase and message.
  std::optional<std::array<std::string, 4>> last_logged;
  while (true) {
    api::ServiceStatus next{sharing.borrow_and_update(), vpn.borrow_and_update()};
    std::array<std::string, 4> shown{next.sharing.phase, next.sharing.message, next.vpn.phase, next.vpn.message};
    if (last_logged != shown) {
      LOG_INFO(log_target, "Service status changed", log::display("sharing", shown[0]),
               log::display("sharing_message", shown[1]), log::display("vpn", shown[2]),
               log::display("vpn_message", shown[3]));
      last_logged = std::move(shown);
    }
    // Swapped in, so the previous record is freed after the write lock is released.
    combined.modify([&](api::ServiceStatus& current) { std::swap(current, next); });

    auto waiting = async::first_of(token.cancelled(), sharing.changed(), vpn.changed());
    auto [cancelled, sharing_changed, vpn_changed] = co_await std::move(waiting);
    bool input_closed = (sharing_changed && !*sharing_changed) || (vpn_changed && !*vpn_changed);
    if (cancelled || input_closed) co_return;
  }
}

}  // namespace zandro::daemon
