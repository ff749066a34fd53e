#pragma once

// The engine's asynchronous runtime: the asynchronous main runs on the calling
// (main) thread, spawned tasks on two worker threads, and slow blocking work on
// a separate pool of threads.

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/oneshot.h"
#include "async/task.h"

namespace zandro::async {

class Runtime {
 public:
  static constexpr int worker_threads = 2;

  // Starts the worker threads; throws std::system_error when it cannot.
  Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops every thread; tasks still pending are dropped.
  ~Runtime();

  // The runtime that exists in this process (there is at most one at a time).
  static Runtime& current();
  // Whether the calling thread is running tasks of the runtime (its main loop
  // or a worker), where nothing may wait for the disk: a blocked thread holds
  // up every task it would run next.
  static bool on_task_thread();

  Executor main_executor() { return main_.get_executor(); }
  Executor worker_executor() { return workers_.get_executor(); }
  Executor blocking_executor() { return blocking_.get_executor(); }

  // Runs `task` on the calling thread until it completes; an exception that
  // escapes the task is rethrown here.
  template <class T>
  T block_on(Task<T> task);

 private:
  asio::io_context main_;
  asio::io_context workers_{worker_threads};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_{16};
  std::vector<std::thread> threads_;
};

template <class T>
T Runtime::block_on(Task<T> task) {
  std::exception_ptr failure;
  // The task may wait on work of other threads alone; without the guard the
  // loop would find nothing to do and return before the task has ended.
  auto guard = asio::make_work_guard(main_);
  auto done = [&](const std::exception_ptr& e) {
    failure = e;
    guard.reset();
    main_.stop();
  };
  main_.restart();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(main_.get_executor(), std::move(task), done);
    main_.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    auto value = std::make_shared<std::optional<T>>();
    asio::co_spawn(main_.get_executor(), detail::store_into(std::move(task), value), done);
    main_.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(**value);
  }
}

// Spawns a task on the worker threads of the current runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn(Runtime::current().worker_executor(), std::move(task));
}

// Blocking work that ended without a result (it threw). A waiting task that
// is cancelled gets Asio's operation_aborted instead, as from any wait.
struct BlockingWorkFailed : std::runtime_error {
  BlockingWorkFailed() : std::runtime_error("blocking work failed") {}
};

namespace detail {
template <class T>
Task<T> await_blocking(OneshotReceiver<T> receiver) {
  std::optional<T> result = co_await receiver.receive();
  if (!result) throw BlockingWorkFailed();
  co_return std::move(*result);
}
}  // namespace detail

// Runs `work` on `where`, an executor of the blocking pool (a strand of it for
// work that must run in order), and resumes the caller with its result. A
// caller that is cancelled stops waiting; the work still runs to its end and
// its result is dropped. The work starts when this is called, not when the
// result is awaited, and it is destroyed only after its result was handed
// over or dropped.
template <class F>
auto run_blocking_on(const Executor& where, F work) -> Task<decltype(work())> {
  using T = decltype(work());
  auto [sender, receiver] = make_oneshot<T>();
  asio::post(where, [s = std::make_shared<OneshotSender<T>>(std::move(sender)), work = std::move(work)]() mutable {
    try {
      s->send(work());
    } catch (...) {
      // The dropped sender tells the waiting task that the work failed.
    }
  });
  return detail::await_blocking<T>(std::move(receiver));
}

// The same on the blocking pool itself.
template <class F>
auto run_blocking(F work) -> Task<decltype(work())> {
  return run_blocking_on(Runtime::current().blocking_executor(), std::move(work));
}

}  // namespace zandro::async
