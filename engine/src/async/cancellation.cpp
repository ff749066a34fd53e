#include "async/cancellation.h"

#include <mutex>
#include <vector>

#include "async/notify.h"

namespace zandro::async {

struct CancellationToken::State {
  std::mutex mutex;
  bool cancelled = false;
  Notify notify;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> to_cancel;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      to_cancel.swap(children);
    }
    notify.notify_all();
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  state_->cancel();
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) {
    child.state_->cancelled = true;
  } else {
    // Children that are gone are pruned here, so a long-lived parent with
    // many short-lived children does not grow without bound.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(child.state_);
  }
  return child;
}

Task<void> CancellationToken::wait_cancelled(std::shared_ptr<State> state) {
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(state->mutex);
      if (state->cancelled) co_return;
      seen = state->notify.generation();
    }
    co_await state->notify.wait(seen);
  }
}

Task<void> CancellationToken::cancelled() const {
  return wait_cancelled(state_);
}

}  // namespace zandro::async
