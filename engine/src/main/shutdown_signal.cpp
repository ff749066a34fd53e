#include "main/shutdown_signal.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "async/runtime.h"

namespace zandro::main {
namespace {

bool add_shutdown_signals(asio::signal_set& signals) {
  error_code failed;
  signals.add(SIGINT, failed);
  if (!failed) signals.add(SIGTERM, failed);
  return !failed;
}

// Asio puts the default action back when the last set holding a signal is
// destroyed. This set is never destroyed, so the handlers outlive every wait,
// and a second signal while the engine winds down finds nobody waiting but
// still cannot kill it.
void keep_handlers_installed(const Executor& executor) {
  static asio::signal_set* const keeper = [&] {
    auto* signals = new asio::signal_set(executor);
    add_shutdown_signals(*signals);
    return signals;
  }();
  (void)keeper;
}

Task<void> delivery(std::unique_ptr<asio::signal_set> signals) {
  co_await signals->async_wait(use_task);
}

Task<void> at_once() {
  co_return;
}

Task<void> cancel_after(Task<void> signal, async::CancellationToken token) {
  co_await std::move(signal);
  token.cancel();
}

}  // namespace

Task<void> shutdown_signal() {
  // The workers always run, while the main thread's context runs only while
  // something blocks on it; a completion still resumes the awaiting coroutine
  // on its own executor.
  Executor workers = async::Runtime::current().worker_executor();
  keep_handlers_installed(workers);
  // A set of its own: it remembers a signal that comes before the wait
  // starts, and none that came before this call.
  auto signals = std::make_unique<asio::signal_set>(workers);
  if (!add_shutdown_signals(*signals)) return at_once();
  return delivery(std::move(signals));
}

Task<void> cancel_on_signal_task(async::CancellationToken token) {
  return cancel_after(shutdown_signal(), std::move(token));
}

}  // namespace zandro::main
