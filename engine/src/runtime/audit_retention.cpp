#include "runtime/audit_retention.h"

#include "async/first_of.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "diagnostics/log.h"

namespace zandro::runtime {

namespace {

Task<void> maintain(std::shared_ptr<audit::AuditJournal> journal, std::chrono::steady_clock::duration period) {
  while (true) {
    co_await async::sleep_for(period);
    std::optional<Result<void>> swept;
    // Only the sweep's own failure counts. A stop while it runs ends this
    // wait with the cancellation, which goes on up and ends the task; the
    // sweep finishes on its thread, and the journal stays usable for the end
    // records of the sessions that are winding down.
    try {
      auto sweeping = async::run_blocking([journal] { return journal->prune(); });
      swept = co_await std::move(sweeping);
    } catch (const async::BlockingWorkFailed&) {
    }
    if (swept && swept->ok()) continue;
    std::string result = !swept ? "Err(blocking job failed)" : "Ok(Err(" + swept->error().chain() + "))";
    LOG_ERROR("zandro_engine::runtime", "Audit retention maintenance failed; sharing stopped",
              log::display("result", result));
    journal->failure_token().cancel();
    co_return;
  }
}

}  // namespace

Task<void> audit_retention_task(std::shared_ptr<audit::AuditJournal> journal, async::CancellationToken cancel,
                                std::chrono::steady_clock::duration period) {
  auto waiting = async::first_of(cancel.cancelled(), maintain(std::move(journal), period));
  co_await std::move(waiting);
}

}  // namespace zandro::runtime
