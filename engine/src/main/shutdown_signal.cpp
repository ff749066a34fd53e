#include "main/shutdown_signal.h"

#include <boost/asio/signal_set.hpp>
#include <csignal>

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

}  // namespace

Task<void> shutdown_signal() {
  // The workers always run, while the main thread's context runs only while
  // something blocks on it; a completion still resumes the awaiting coroutine
  // on its own executor.
  Executor workers = async::Runtime::current().worker_executor();
  keep_handlers_installed(workers);
  // A set of its own, so that a signal that came while nobody waited does not
  // complete this wait.
  asio::signal_set signals(workers);
  if (!add_shutdown_signals(signals)) co_return;
  co_await signals.async_wait(use_task);
}

Task<void> cancel_on_signal_task(async::CancellationToken token) {
  co_await shutdown_signal();
  token.cancel();
}

}  // namespace zandro::main
