#include "runtime/exit_peer.h"

#include <utility>

#include "async/runtime.h"
#include "audit/journal.h"
#include "proxy/flow_limits.h"
#include "proxy/local_addresses.h"
#include "runtime/audit_retention.h"

namespace zandro::runtime {

namespace {

// Waits for every task of the set; outcomes, failures included, are dropped.
Task<void> drain(async::TaskSet& tasks) {
  while (true) {
    auto next = tasks.join_next();
    std::optional<Result<void>> ended = co_await std::move(next);
    if (!ended) co_return;
  }
}

}  // namespace

Task<Result<void>> exit_peer_run(SessionContext session, SharingTimes times) {
  SessionParams& params = session.params;
  // Awaited before anything else: no client is offered anything before the
  // journal can record it. Its first sweep reads the cutoff day's file, which
  // may be large, so it runs on the blocking pool.
  auto opening = async::run_blocking([] { return audit::AuditJournal::open_from_env(); });
  Result<std::shared_ptr<audit::AuditJournal>> opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  std::shared_ptr<audit::AuditJournal> journal = std::move(opened).value();
  Result<std::shared_ptr<proxy::LocalAddresses>> addresses = proxy::LocalAddresses::open();
  if (!addresses) co_return std::move(addresses).error();
  std::shared_ptr<proxy::LocalAddresses> local = std::move(addresses).value();

  auto retention = async::spawn(audit_retention_task(journal, params.cancel, times.retention));
  auto following = async::spawn(local->follow_changes(params.cancel));

  async::TaskSet clients(async::Runtime::current().worker_executor());
  async::CancellationToken sharing = params.cancel.child();
  SharingParams sharing_params{
      .broker = session.api,
      .mtu = params.config.mtu,
      .status = params.status,
      .cancel = params.cancel,
      .sharing = sharing,
      .failure = journal->failure_token(),
      .journal = journal,
      .limits = proxy::FlowLimits::create(),
      .counters = session.counters,
      .local = local,
      .times = times,
      .budget = std::make_shared<netstack::MemoryBudget>(proxy::run_buffer_budget),
  };
  auto sharing_loop = run_sharing(std::move(sharing_params), clients);
  Result<void> result = co_await std::move(sharing_loop);

  // Without a time limit: a session ends only after writing its end record.
  sharing.cancel();
  auto draining = drain(clients);
  co_await std::move(draining);
  retention.abort();
  following.abort();
  auto retention_ended = retention.join();
  (void)co_await std::move(retention_ended);
  auto following_ended = following.join();
  (void)co_await std::move(following_ended);
  co_return result;
}

}  // namespace zandro::runtime
