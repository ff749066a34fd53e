#pragma once

// Waiting for the first of several events without losing the others.
//
// Asio's `a || b` keeps only the first outcome, so a branch that completed in
// the same moment (a command taken off the queue, a byte read, a connection
// accepted) would be dropped without trace. first_of hands back every outcome
// that completed, and starts the branches in a rotation that begins at a
// random one, so that none has priority when several are ready at once.

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/asio.h"
#include "base/result.h"

// After the Asio core, which these headers rely on without including it.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

namespace zandro::async {

// What a branch yields: its value, or std::monostate for a Task<void>.
template <class T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

size_t random_start(size_t branches);
// True for the exception that cancellation raises in a waiting branch.
bool is_cut_short(const std::exception_ptr& e);

// The slot lives in first_of's frame, which outlives the branch.
template <class T>
Task<void> fill(Task<T> branch, std::optional<Outcome<T>>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    slot.emplace();
  } else {
    slot.emplace(co_await std::move(branch));
  }
}

}  // namespace detail

// Runs the branches until one completes, cancels the others and waits for them
// to settle. Every branch that completed has its outcome set, whether or not it
// was the first; a branch cut short by the cancellation has none. Any other
// exception is rethrown, as is the cancellation when first_of itself is
// cancelled before any branch completes.
template <class... T>
Task<std::tuple<std::optional<Outcome<T>>...>> first_of(Task<T>... branches) {
  std::tuple<std::optional<Outcome<T>>...> outcomes;
  auto executor = co_await asio::this_coro::executor;
  using Launch = decltype(asio::co_spawn(executor, std::declval<Task<void>>(), asio::deferred));
  std::vector<Launch> launches;
  launches.reserve(sizeof...(T));
  auto launch_each = [&]<size_t... I>(std::index_sequence<I...>) {
    (launches.push_back(
         asio::co_spawn(executor, detail::fill(std::move(branches), std::get<I>(outcomes)), asio::deferred)),
     ...);
  };
  launch_each(std::index_sequence_for<T...>{});
  std::rotate(launches.begin(), launches.begin() + detail::random_start(launches.size()), launches.end());

  auto group = asio::experimental::make_parallel_group(std::move(launches));
  auto [order, failures] = co_await group.async_wait(asio::experimental::wait_for_one(), use_task);
  for (const std::exception_ptr& failure : failures) {
    if (failure && !detail::is_cut_short(failure)) std::rethrow_exception(failure);
  }
  bool any = std::apply([](const auto&... slot) { return (slot.has_value() || ...); }, outcomes);
  if (!any) std::rethrow_exception(failures[order.front()]);
  co_return outcomes;
}

// For operations that report their own cancellation as an error result, as
// socket waits do: turns that result into the exception by which first_of
// knows a branch was cut short. A genuine result stays as it is.
template <class T>
Task<Result<T>> abortable(Task<Result<T>> operation) {
  Result<T> result = co_await std::move(operation);
  auto state = co_await asio::this_coro::cancellation_state;
  if (!result.ok() && state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return result;
}

}  // namespace zandro::async
