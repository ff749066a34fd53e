#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "async/cancellation.h"
#include "async/oneshot.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "async/watch.h"

namespace zandro::async {
namespace {

using namespace std::chrono_literals;
using async::sleep_for;
using namespace boost::asio::experimental::awaitable_operators;

class AsyncTest : public ::testing::Test {
 protected:
  Runtime runtime;
};

TEST_F(AsyncTest, CancellingAParentCancelsItsChildrenOnly) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  grandchild.cancel();
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST_F(AsyncTest, CancelledWakesWaitersOnOtherThreads) {
  CancellationToken token;
  auto waiter = spawn([](CancellationToken t) -> Task<int> {
    co_await t.cancelled();
    co_return 7;
  }(token.child()));
  runtime.block_on([&]() -> Task<void> {
    co_await sleep_for(20ms);
    EXPECT_FALSE(waiter.is_finished());
    token.cancel();
    EXPECT_EQ((co_await waiter.join()).value(), 7);
  }());
}

TEST_F(AsyncTest, AWaitOutlivesTheTokenThatMadeIt) {
  CancellationToken token;
  // The temporary copy is gone before the wait first runs.
  Task<void> waiting = CancellationToken(token).cancelled();
  token.cancel();
  runtime.block_on(std::move(waiting));
}

TEST_F(AsyncTest, ARaceAgainstAWaitNeverHangs) {
  CancellationToken token;
  WatchSender<int> sender(0);
  auto receiver = sender.subscribe();
  auto [qs, qr] = make_queue<int>(1);
  auto [os, orx] = make_oneshot<int>();
  // Named anew: clang (and so clang-tidy) cannot capture a binding.
  runtime.block_on([&, &qr = qr, &orx = orx]() -> Task<void> {
    // Each primitive's wait loses the race and must let go of the caller.
    auto a = co_await (token.cancelled() || sleep_for(5ms));
    EXPECT_EQ(a.index(), 1u);
    auto b = co_await (receiver.changed() || sleep_for(5ms));
    EXPECT_EQ(b.index(), 1u);
    auto c = co_await (qr.receive() || sleep_for(5ms));
    EXPECT_EQ(c.index(), 1u);
    auto d = co_await (orx.receive() || sleep_for(5ms));
    EXPECT_EQ(d.index(), 1u);
    // And the primitives still work afterwards.
    token.cancel();
    co_await token.cancelled();
    sender.send(3);
    EXPECT_TRUE(co_await receiver.changed());
    EXPECT_EQ(receiver.borrow_and_update(), 3);
  }());
}

TEST_F(AsyncTest, WatchedValueKeepsOnlyTheLatestAndClosesWithTheLastSender) {
  auto sender = std::make_unique<WatchSender<int>>(1);
  auto receiver = sender->subscribe();
  EXPECT_EQ(receiver.get(), 1);
  auto copy = std::make_unique<WatchSender<int>>(*sender);
  runtime.block_on([&]() -> Task<void> {
    sender->send(2);
    sender->modify([](int& v) { v += 10; });
    EXPECT_TRUE(co_await receiver.changed());
    EXPECT_EQ(receiver.borrow_and_update(), 12);
    sender.reset();
    EXPECT_FALSE(receiver.is_closed());
    copy->modify([](int&) {});  // no change of value, still a new version
    EXPECT_TRUE(co_await receiver.changed());
    receiver.borrow_and_update();
    copy.reset();
    EXPECT_TRUE(receiver.is_closed());
    EXPECT_FALSE(co_await receiver.changed());
  }());
}

TEST_F(AsyncTest, WatchedValueWakesEveryReceiver) {
  WatchSender<int> sender(0);
  std::vector<JoinHandle<int>> readers;
  readers.reserve(8);
  for (int i = 0; i < 8; ++i) {
    readers.push_back(spawn([](WatchReceiver<int> r) -> Task<int> {
      while (co_await r.changed()) {
        int v = r.borrow_and_update();
        if (v == 100) co_return v;
      }
      co_return -1;
    }(sender.subscribe())));
  }
  runtime.block_on([&]() -> Task<void> {
    for (int v = 1; v <= 100; ++v) sender.send(v);
    for (auto& r : readers) EXPECT_EQ((co_await r.join()).value(), 100);
  }());
}

TEST_F(AsyncTest, QueueRefusesWhenFullAndEndsWhenSendersAreGone) {
  auto [sender, receiver] = make_queue<std::string>(2);
  EXPECT_EQ(sender.try_send("a"), SendResult::sent);
  auto second = std::make_unique<QueueSender<std::string>>(sender);
  EXPECT_EQ(second->try_send("b"), SendResult::sent);
  EXPECT_EQ(sender.try_send("c"), SendResult::full);
  runtime.block_on([&, &receiver = receiver, &sender = sender]() -> Task<void> {
    EXPECT_EQ(co_await receiver.receive(), "a");
    EXPECT_EQ(sender.try_send("c"), SendResult::sent);
    second.reset();
    { auto gone = std::move(sender); }
    EXPECT_EQ(co_await receiver.receive(), "b");
    EXPECT_EQ(co_await receiver.receive(), "c");
    EXPECT_EQ(co_await receiver.receive(), std::nullopt);
  }());
}

TEST_F(AsyncTest, QueueHandsOverWhatIsQueuedUpToALimitInOrder) {
  auto [sender, receiver] = make_queue<std::string>(8);
  for (const char* item : {"a", "b", "c", "d"}) EXPECT_EQ(sender.try_send(item), SendResult::sent);
  runtime.block_on([&, &receiver = receiver, &sender = sender]() -> Task<void> {
    std::vector<std::string> out{"left over"};
    EXPECT_TRUE(co_await receiver.receive_some(out, 3));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c"}));
    // A later item waits its turn behind the ones already queued.
    EXPECT_EQ(sender.try_send("e"), SendResult::sent);
    EXPECT_TRUE(co_await receiver.receive_some(out, 0));
    EXPECT_EQ(out, (std::vector<std::string>{"d"}));
    { auto gone = std::move(sender); }
    EXPECT_TRUE(co_await receiver.receive_some(out, 3));
    EXPECT_EQ(out, (std::vector<std::string>{"e"}));
    EXPECT_FALSE(co_await receiver.receive_some(out, 3));
    EXPECT_TRUE(out.empty());
  }());
}

TEST_F(AsyncTest, QueueReportsAClosedReceiver) {
  auto [sender, receiver] = make_queue<int>(4);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(sender.try_send(1), SendResult::closed);
}

TEST_F(AsyncTest, OneshotObservesDroppedEnds) {
  runtime.block_on([]() -> Task<void> {
    auto [s1, r1] = make_oneshot<int>();
    EXPECT_TRUE(s1.send(5));
    EXPECT_EQ(co_await r1.receive(), 5);

    auto [s2, r2] = make_oneshot<int>();
    { auto gone = std::move(s2); }
    EXPECT_EQ(co_await r2.receive(), std::nullopt);

    auto [s3, r3] = make_oneshot<int>();
    EXPECT_FALSE(s3.is_closed());
    { auto gone = std::move(r3); }
    EXPECT_TRUE(s3.is_closed());
    EXPECT_FALSE(s3.send(1));
  }());
}

TEST_F(AsyncTest, BlockingWorkRunsOffTheCallerAndCanBeAbandoned) {
  auto caller = std::this_thread::get_id();
  runtime.block_on([&]() -> Task<void> {
    auto id = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, caller);
    // The abandoned work outlives this frame, so it shares its flag.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto slow = run_blocking([release] {
      while (!*release) std::this_thread::sleep_for(1ms);
      return 1;
    });
    auto raced = co_await (std::move(slow) || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);
    *release = true;
  }());
}

}  // namespace
}  // namespace zandro::async
