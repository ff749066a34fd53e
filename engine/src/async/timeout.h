#pragma once

// Deadlines for tasks, on the monotonic clock. with_timeout cancels the task
// it runs when the limit passes first (the task must honour Asio
// cancellation); sleep_for throws operation_aborted when its own task is
// cancelled.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "async/asio.h"
#include "base/result.h"

namespace zandro::async {

// Runs `task` for at most `limit` on the monotonic clock. When the limit passes
// first, the task is cancelled and the result is Error::timed_out() ("deadline
// has elapsed").
template <class T>
Task<Result<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<Result<T>> task) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(use_task);
  auto outcome = co_await (std::move(task) || std::move(expiry));
  if (outcome.index() == 1) co_return Error::timed_out();
  co_return std::move(std::get<0>(outcome));
}

// Suspends for `d`.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_task);
}

}  // namespace zandro::async
