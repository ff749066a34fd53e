#include "main/shutdown_signal.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "async/runtime.h"
#include "async/timeout.h"

namespace zandro::main {
namespace {

Task<Result<void>> completion(Task<void> signal) {
  co_await std::move(signal);
  co_return success();
}

// Each signal is raised once, right after the wait was created and before it
// is awaited: the wait must not miss it.

TEST(ShutdownSignal, ReachesTaskOnWorkerWhileMainThreadIsIdle) {
  async::Runtime runtime;
  async::CancellationToken token;
  auto task = async::spawn(cancel_on_signal_task(token));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!token.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(token.is_cancelled());
}

TEST(ShutdownSignal, ReachesTheMainThread) {
  async::Runtime runtime;
  auto signal = shutdown_signal();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto waited = runtime.block_on(async::with_timeout(std::chrono::seconds(30), completion(std::move(signal))));
  EXPECT_TRUE(waited.ok());
}

}  // namespace
}  // namespace zandro::main
