#pragma once

// The exit peer's journal retention while sharing runs: old day files are
// pruned on a blocking thread, never on the event loop, and a sweep that fails
// stops sharing, as a journal that cannot be kept in bounds must not grow.

#include <chrono>
#include <memory>

#include "async/asio.h"
#include "async/cancellation.h"
#include "audit/journal.h"

namespace zandro::runtime {

inline constexpr std::chrono::seconds audit_retention_period{60};

// Sweeps the journal every `period` (between the end of one sweep and the
// start of the next) on a blocking thread, until `cancel` is cancelled. A
// failed sweep cancels the journal's failure token, which ends sharing, and
// ends the task.
Task<void> audit_retention_task(std::shared_ptr<audit::AuditJournal> journal, async::CancellationToken cancel,
                                std::chrono::steady_clock::duration period = audit_retention_period);

}  // namespace zandro::runtime
