#pragma once

// A watched value: one current value with a version. Senders replace or change
// it under a write lock and advance the version, which wakes every receiver;
// receivers copy it out under a read lock and wait for a newer version. Only
// the latest value is kept, so a slow receiver skips intermediate ones. When
// the last sender is gone the value is closed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "async/notify.h"

namespace zandro::async {

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  WatchSender(const WatchSender& other) : state_(other.state_) { add_sender(); }
  WatchSender(WatchSender&& other) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { release(); }

  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the write lock and advances the version,
  // whether or not anything changed.
  template <class F>
  void modify(F&& change) {
    {
      std::unique_lock lock(state_->mutex);
      change(state_->value);
      ++state_->version;
    }
    state_->notify.notify_all();
  }

  T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  friend class WatchReceiver<T>;
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    mutable std::shared_mutex mutex;
    T value;
    uint64_t version = 1;
    size_t senders = 1;
    Notify notify;
  };

  void add_sender() {
    std::unique_lock lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    bool closed;
    {
      std::unique_lock lock(state_->mutex);
      closed = --state_->senders == 0;
    }
    if (closed) state_->notify.notify_all();
    state_.reset();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class WatchReceiver {
  using State = typename WatchSender<T>::State;

 public:
  // A copy of the current value; marks it as seen.
  T borrow_and_update() {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // A copy of the current value, without marking it seen.
  T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  // Waits until a version newer than the last one seen exists and returns
  // true (the caller then borrows it); false once the value is closed and
  // nothing newer is left to see.
  Task<bool> changed() {
    auto state = state_;
    while (true) {
      uint64_t generation;
      {
        std::shared_lock lock(state->mutex);
        if (state->version != seen_) co_return true;
        if (state->senders == 0) co_return false;
        generation = state->notify.generation();
      }
      co_await state->notify.wait(generation);
    }
  }

  bool is_closed() const {
    std::shared_lock lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  friend class WatchSender<T>;
  // A new receiver has seen the value current at the time it subscribed.
  explicit WatchReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
  }

  std::shared_ptr<State> state_;
  uint64_t seen_ = 0;
};

}  // namespace zandro::async
