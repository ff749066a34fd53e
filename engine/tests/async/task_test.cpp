/*
 * Checks how spawned coroutines end and how each end reaches whoever waits for it: as a value, as
 * an exception turned into an error, or as a cancellation. The first four tests drive a coroutine
 * to its end with block_on on the fixture's runtime, start their tasks inside it and then collect
 * them by a single join or through a TaskSet. The last test leaves a task waiting and relies on
 * the fixture's teardown instead.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <set>

#include "async/cancellation.h"
#include "async/runtime.h"
#include "async/timeout.h"

namespace zandro::async {
namespace {

using namespace std::chrono_literals;
using async::sleep_for;

class TaskTest : public ::testing::Test {
 protected:
  Runtime runtime;
};

TEST_F(TaskTest, JoinReportsValueFailureAndAbort) {
  runtime.block_on([]() -> Task<void> {
    auto ok = spawn([]() -> Task<int> { co_return 42; }());
    EXPECT_EQ((co_await ok.join()).value(), 42);

    auto thrower = spawn([]() -> Task<int> {
      co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }());
    auto failed = co_await thrower.join();
    EXPECT_FALSE(failed.ok());
    if (!failed.ok()) {
      EXPECT_TRUE(failed.error().is(ErrorKind::task_failed));
      EXPECT_EQ(failed.error().message(), "task failed: boom");
    }

    // Nothing can cancel this fresh token, so only the abort below ends the task; the sleep gives
    // it time to reach its wait.
    auto forever = spawn([]() -> Task<int> {
      co_await CancellationToken().cancelled();
      co_return 0;
    }());
    co_await sleep_for(5ms);
    forever.abort();
    auto aborted = co_await forever.join();
    EXPECT_FALSE(aborted.ok());
    if (!aborted.ok()) {
      EXPECT_EQ(aborted.error().message(), "task was cancelled");
    }
  }());
}

TEST_F(TaskTest, TaskSetCollectsEveryEnd) {
  runtime.block_on([]() -> Task<void> {
    TaskSet set(Runtime::current().worker_executor());
    for (int i = 0; i < 20; ++i) {
      // The number is a parameter because parameters are copied into the coroutine's frame, while
      // a capture would die with the temporary lambda.
      set.spawn([](int n) -> Task<Result<void>> {
        co_await sleep_for(std::chrono::milliseconds(n % 4));
        if (n % 5 == 0) co_return Error("task " + std::to_string(n));
        if (n == 7) throw std::logic_error("seven");
        co_return success();
      }(i));
    }
    std::multiset<std::string> ends;
    while (auto end = co_await set.join_next()) ends.insert(end->ok() ? "ok" : end->error().message());
    // Tasks 0, 5, 10 and 15 return errors and task 7 throws, which leaves 15 of the 20.
    EXPECT_EQ(ends.count("ok"), 15u);
    EXPECT_EQ(ends.count("task 0"), 1u);
    EXPECT_EQ(ends.count("task failed: seven"), 1u);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(co_await set.join_next(), std::nullopt);
  }());
}

TEST_F(TaskTest, AbortAllEndsWaitingTasks) {
  runtime.block_on([]() -> Task<void> {
    TaskSet set(Runtime::current().worker_executor());
    CancellationToken never;
    for (int i = 0; i < 5; ++i) {
      set.spawn([](CancellationToken t) -> Task<Result<void>> {
        co_await t.cancelled();
        co_return success();
      }(never));
    }
    co_await sleep_for(5ms);
    // Aborted tasks stay in the set until joined, so the loop still collects five ends.
    set.abort_all();
    int cancelled = 0;
    while (auto end = co_await set.join_next()) cancelled += !end->ok();
    EXPECT_EQ(cancelled, 5);
  }());
}

TEST_F(TaskTest, TryJoinNextTakesOnlyEndedTasks) {
  runtime.block_on([]() -> Task<void> {
    TaskSet set(Runtime::current().worker_executor());
    CancellationToken release;
    set.spawn([](CancellationToken t) -> Task<Result<void>> {
      co_await t.cancelled();
      co_return success();
    }(release));
    set.spawn([]() -> Task<Result<void>> { co_return Error("quick"); }());
    std::optional<Result<void>> ended;
    while (!(ended = set.try_join_next())) co_await sleep_for(1ms);
    EXPECT_EQ(ended->error().message(), "quick");
    EXPECT_EQ(set.size(), 1u);
    // Here nullopt means that no task has ended, although one is still in the set.
    EXPECT_EQ(set.try_join_next(), std::nullopt);
    release.cancel();
    auto last = co_await set.join_next();
    EXPECT_TRUE(last && last->ok());
  }());
}

TEST_F(TaskTest, DroppingTheRuntimeDropsPendingTasks) {
  auto handle = spawn([]() -> Task<int> {
    co_await CancellationToken().cancelled();
    co_return 1;
  }());
  // The task can't end by itself, so a teardown that waited for it would hang.
  EXPECT_FALSE(handle.is_finished());
}

}  // namespace
}  // namespace zandro::async
