#include "main/shutdown_signal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "async/runtime.h"
#include "async/timeout.h"

namespace zandro::main {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Starts a wait and gives it up at once: enough to install the handlers, after
// which a signal can no longer end this test program.
Task<void> install_handlers() {
  auto signal = shutdown_signal();
  auto moment = async::sleep_for(std::chrono::milliseconds(0));
  co_await (std::move(signal) || std::move(moment));
}

Task<Result<void>> signalled() {
  co_await shutdown_signal();
  co_return success();
}

// Keeps raising `signal` until `done` says it was seen: a waiter cannot tell
// when it has started waiting.
void raise_until(int signal, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ::kill(::getpid(), signal);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(ShutdownSignal, ReachesTaskOnWorkerWhileMainThreadIsIdle) {
  async::Runtime runtime;
  runtime.block_on(install_handlers());
  async::CancellationToken token;
  auto task = async::spawn(cancel_on_signal_task(token));
  raise_until(SIGINT, [&] { return token.is_cancelled(); });
  EXPECT_TRUE(token.is_cancelled());
}

TEST(ShutdownSignal, ReachesTheMainThread) {
  async::Runtime runtime;
  runtime.block_on(install_handlers());
  std::atomic<bool> seen = false;
  std::thread raiser([&] { raise_until(SIGTERM, [&] { return seen.load(); }); });
  auto waited = runtime.block_on(async::with_timeout(std::chrono::seconds(30), signalled()));
  EXPECT_TRUE(waited.ok());
  seen = true;
  raiser.join();
}

}  // namespace
}  // namespace zandro::main
