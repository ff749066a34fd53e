#include "async/notify.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <mutex>

namespace zandro::async {

namespace {

// A waiter sleeps on a timer that never expires; notify_all wakes it by
// cancelling the timer from the waiter's own executor. The pending wait is
// owned by the waiter's event loop, so a runtime that shuts down with waiters
// still asleep frees them like any other pending operation.
struct Waiter {
  explicit Waiter(const Executor& ex) : executor(ex), timer(ex, asio::steady_timer::time_point::max()) {}
  Executor executor;
  asio::steady_timer timer;
  bool notified = false;  // guarded by the Notify's mutex
};

}  // namespace

struct Notify::State {
  mutable std::mutex mutex;
  uint64_t generation = 0;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Waiter>> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

uint64_t Notify::generation() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation;
}

void Notify::notify_all() {
  std::map<uint64_t, std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    woken.swap(state_->waiters);
    for (auto& [id, w] : woken) w->notified = true;
  }
  // A waiter's task runs on a strand (or a single thread) and registers and
  // starts its wait in one turn, so this cancel always finds the wait started.
  // (Captured under a name of its own: clang 14 cannot capture a binding.)
  for (auto& [id, w] : woken) asio::post(w->executor, [waiter = w] { waiter->timer.cancel(); });
}

Task<void> Notify::wait(uint64_t seen) {
  auto state = state_;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  uint64_t id;
  {
    std::lock_guard lock(state->mutex);
    if (state->generation != seen) co_return;
    id = state->next_id++;
    state->waiters.emplace(id, waiter);
  }
  auto forget = [&] {
    std::lock_guard lock(state->mutex);
    state->waiters.erase(id);
  };
  try {
    co_await waiter->timer.async_wait(asio::as_tuple(use_task));
  } catch (...) {
    // A task already cancelled throws here without waiting at all.
    forget();
    throw;
  }
  {
    std::lock_guard lock(state->mutex);
    if (waiter->notified) co_return;
  }
  // Cancelled by the caller (for example the losing side of a race).
  forget();
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace zandro::async
