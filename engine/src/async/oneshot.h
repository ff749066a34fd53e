#pragma once

// A single-use channel for one reply. A sender dropped without sending is
// observable by the receiver (receive() gives nothing), and a dropped receiver
// by the sender (send() reports false).

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/notify.h"

namespace zandro::async {

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  ~OneshotSender() { finish(std::nullopt); }

  // False when the receiver is already gone; the value is dropped then.
  bool send(T value) { return finish(std::move(value)); }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  friend class OneshotReceiver<T>;

  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;
    bool receiver_alive = true;
    Notify notify;
  };

  explicit OneshotSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_alive && value) {
        state->value.emplace(std::move(*value));
        delivered = true;
      }
      state->sender_done = true;
    }
    state->notify.notify_all();
    return delivered;
  }

  std::shared_ptr<State> state_;
};

template <class T>
class OneshotReceiver {
  using State = typename OneshotSender<T>::State;

 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The value, or nothing when the sender was dropped without sending.
  Task<std::optional<T>> receive() {
    auto state = state_;
    while (true) {
      uint64_t generation;
      {
        std::lock_guard lock(state->mutex);
        if (state->sender_done) co_return std::move(state->value);
        generation = state->notify.generation();
      }
      co_await state->notify.wait(generation);
    }
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<typename OneshotSender<T>::State>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace zandro::async
