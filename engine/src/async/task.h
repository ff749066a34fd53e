#pragma once

// Spawning tasks. Every spawned task runs on its own strand, so the parts of
// one task (including the branches of `a || b`) never run at the same time,
// and its end is always observed: a value, or a failure (an exception escaped
// or the task was aborted) turned into an Error of kind task_failed. Nothing is
// ever spawned detached.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/notify.h"
#include "base/result.h"

namespace zandro::async {

Error task_failure(std::exception_ptr e);

namespace detail {

// Shared by a task and its handle: the abort signal lives on the task's strand.
struct TaskControl {
  using Strand = asio::strand<Executor>;
  explicit TaskControl(const Executor& ex) : strand(asio::make_strand(ex)) {}
  Strand strand;
  asio::cancellation_signal abort_signal;

  void abort() {
    asio::post(strand, [self = this, keep = keep_alive.lock()] {
      if (keep) self->abort_signal.emit(asio::cancellation_type::terminal);
    });
  }
  std::weak_ptr<void> keep_alive;
};

template <class T>
struct JoinState {
  std::mutex mutex;
  std::optional<Result<T>> outcome;
  Notify notify;
  std::shared_ptr<TaskControl> control;

  void finish(Result<T> r) {
    {
      std::lock_guard lock(mutex);
      outcome.emplace(std::move(r));
    }
    notify.notify_all();
  }
};

// Asio hands a spawned task's value to its completion handler, and needs a
// default value when the task throws; values are passed out this way instead.
template <class T>
Task<void> store_into(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

template <class T, class OnDone>
std::shared_ptr<TaskControl> start(const Executor& ex, Task<T> task, OnDone on_done) {
  auto control = std::make_shared<TaskControl>(ex);
  control->keep_alive = control;
  auto slot = control->abort_signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(control->strand, std::move(task),
                   asio::bind_cancellation_slot(slot, [on_done, control](const std::exception_ptr& e) mutable {
                     on_done(e ? Result<void>(task_failure(e)) : Result<void>());
                   }));
  } else {
    auto value = std::make_shared<std::optional<T>>();
    asio::co_spawn(control->strand, store_into(std::move(task), value),
                   asio::bind_cancellation_slot(slot, [on_done, control, value](const std::exception_ptr& e) mutable {
                     on_done(e ? Result<T>(task_failure(e)) : Result<T>(std::move(**value)));
                   }));
  }
  return control;
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  // The task's value, or the Error (kind task_failed) that says why it has none.
  Task<Result<T>> join() {
    auto state = state_;
    while (true) {
      uint64_t generation;
      {
        std::lock_guard lock(state->mutex);
        if (state->outcome) co_return std::move(*state->outcome);
        generation = state->notify.generation();
      }
      co_await state->notify.wait(generation);
    }
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // Cancels the task at its next wait; join() then reports the failure,
  // unless the task catches the cancellation and returns.
  void abort() const { state_->control->abort(); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const Executor& ex, Task<U> task);
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::JoinState<T>> state_;
};

template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
  auto state = std::make_shared<detail::JoinState<T>>();
  state->control = detail::start<T>(ex, std::move(task), [state](Result<T> r) { state->finish(std::move(r)); });
  return JoinHandle<T>(state);
}

// Awaits `step` in place; an exception it throws comes back as the failure
// task_failure() makes of it. For steps that others must follow whatever
// happens, such as a session's restore steps.
template <class T>
Task<Result<T>> caught(Task<Result<T>> step) {
  std::exception_ptr thrown;
  try {
    co_return co_await std::move(step);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return task_failure(thrown);
}

// A group of tasks of one kind whose ends are collected as they come.
// Dropping the set aborts the tasks still running.
class TaskSet {
 public:
  explicit TaskSet(Executor ex);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  void spawn(Task<Result<void>> task);
  size_t size() const;  // tasks spawned whose end has not been collected
  bool empty() const { return size() == 0; }

  // The end of the next task to finish: its result, or its failure (kind
  // task_failed). Nothing when the set is empty.
  Task<std::optional<Result<void>>> join_next();
  // The end of a task that has already finished, without waiting.
  std::optional<Result<void>> try_join_next();
  void abort_all();

 private:
  struct State;
  Executor executor_;
  std::shared_ptr<State> state_;
};

}  // namespace zandro::async
