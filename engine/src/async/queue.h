#pragma once

// A bounded multi-producer, single-consumer queue. try_send never waits, so a
// full queue can be answered at once (the service drops the request); the
// receiver learns that every sender is gone once the queue is drained.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/notify.h"

namespace zandro::async {

enum class SendResult { sent, full, closed };

template <class T>
class QueueReceiver;

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) { change_senders(+1); }
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) change_senders(-1);
  }

  SendResult try_send(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::closed;
      if (state_->items.size() >= state_->capacity) return SendResult::full;
      state_->items.push_back(std::move(item));
    }
    state_->notify.notify_all();
    return SendResult::sent;
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(size_t capacity);
  friend class QueueReceiver<T>;

  struct State {
    std::mutex mutex;
    size_t capacity;
    std::deque<T> items;
    size_t senders = 1;
    bool receiver_alive = true;
    Notify notify;
  };

  explicit QueueSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void change_senders(int delta) {
    {
      std::lock_guard lock(state_->mutex);
      state_->senders += delta;
    }
    if (delta < 0) state_->notify.notify_all();
  }

  std::shared_ptr<State> state_;
};

template <class T>
class QueueReceiver {
  using State = typename QueueSender<T>::State;

 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  ~QueueReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
  }

  // The next item, or nothing once every sender is gone and the queue is empty.
  Task<std::optional<T>> receive() {
    auto state = state_;
    while (true) {
      uint64_t generation;
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          T item = std::move(state->items.front());
          state->items.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (state->senders == 0) co_return std::nullopt;
        generation = state->notify.generation();
      }
      co_await state->notify.wait(generation);
    }
  }

  // Waits for the next item as receive() does, then moves it and the items
  // queued behind it, up to `max` in all (at least one), into `out` in order,
  // replacing what `out` held. False once every sender is gone and the queue
  // is empty. `out` must outlive the wait.
  Task<bool> receive_some(std::vector<T>& out, size_t max) {
    auto state = state_;
    out.clear();
    while (true) {
      uint64_t generation;
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          size_t count = std::min(std::max(max, size_t{1}), state->items.size());
          auto end = state->items.begin() + static_cast<std::ptrdiff_t>(count);
          out.insert(out.end(), std::make_move_iterator(state->items.begin()), std::make_move_iterator(end));
          state->items.erase(state->items.begin(), end);
          co_return true;
        }
        if (state->senders == 0) co_return false;
        generation = state->notify.generation();
      }
      co_await state->notify.wait(generation);
    }
  }

 private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(size_t capacity);
  explicit QueueReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(size_t capacity) {
  auto state = std::make_shared<typename QueueSender<T>::State>();
  state->capacity = capacity;
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace zandro::async
