#pragma once

// The journal's retention task running on a runtime of its own, sweeping
// every few milliseconds instead of every minute.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "async/runtime.h"
#include "runtime/audit_retention.h"

namespace zandro::audit::testing {

class RetentionRun {
 public:
  explicit RetentionRun(std::shared_ptr<AuditJournal> journal)
      : task_(async::spawn(runtime::audit_retention_task(std::move(journal), cancel_, std::chrono::milliseconds(5)))) {}
  ~RetentionRun() { cancel_.cancel(); }

  void stop() { cancel_.cancel(); }

  // Polls `done` for up to ten seconds.
  bool wait_for(const std::function<bool()>& done) const {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool ended() const {
    return wait_for([&] { return task_.is_finished(); });
  }

 private:
  async::Runtime runtime_;
  async::CancellationToken cancel_;
  async::JoinHandle<void> task_;
};

}  // namespace zandro::audit::testing
