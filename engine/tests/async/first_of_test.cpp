#include "async/first_of.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "async/cancellation.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "ipc/framing.h"

namespace zandro::async {
namespace {

using namespace std::chrono_literals;

class FirstOfTest : public ::testing::Test {
 protected:
  async::Runtime runtime;
};

Task<int> value(int n) {
  co_return n;
}

Task<void> never() {
  co_await async::CancellationToken().cancelled();
}

Task<Result<int>> next_item(async::QueueReceiver<int>& queue) {
  auto item = co_await queue.receive();
  if (!item) co_return Error("the queue closed");
  co_return *item;
}

TEST_F(FirstOfTest, ABranchCutShortHasNoOutcome) {
  auto [waiting, done] = runtime.block_on(first_of(never(), value(7)));
  EXPECT_FALSE(waiting);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 7);
}

// Two queues with an item each: whichever branch loses must either hand its
// item back as an outcome or leave it in its queue, never swallow it.
TEST_F(FirstOfTest, NoCompletedOutcomeIsLost) {
  auto [a_sender, a] = async::make_queue<int>(4);
  auto [b_sender, b] = async::make_queue<int>(4);
  for (int round = 0; round < 200; ++round) {
    EXPECT_EQ(a_sender.try_send(round), async::SendResult::sent);
    EXPECT_EQ(b_sender.try_send(-round), async::SendResult::sent);
    auto [from_a, from_b] = runtime.block_on(first_of(a.receive(), b.receive()));
    ASSERT_TRUE(from_a || from_b);
    for (auto [outcome, queue] : {std::pair{&from_a, &a}, std::pair{&from_b, &b}}) {
      if (*outcome) continue;
      auto left = runtime.block_on(async::with_timeout(1s, next_item(*queue)));
      ASSERT_TRUE(left.ok()) << "an item was taken off its queue and lost in round " << round;
      *outcome = std::optional<int>(*left);
    }
    EXPECT_EQ(**from_a, round);
    EXPECT_EQ(**from_b, -round);
  }
}

TEST_F(FirstOfTest, AFailureOtherThanCancellationIsRethrown) {
  auto failing = []() -> Task<int> {
    throw std::logic_error("broken branch");
    co_return 0;
  };
  EXPECT_THROW(runtime.block_on(first_of(never(), failing())), std::logic_error);
}

// A socket read reports its own cancellation as an error result; abortable
// makes that "cut short", while a read that did complete stays an outcome.
TEST_F(FirstOfTest, AbortableTellsACutShortReadFromAFinishedOne) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  ipc::Stream stream(runtime.main_executor());
  stream.assign(asio::local::stream_protocol(), fds[0]);
  ipc::LineReader reader(stream);

  auto [idle, cancelled] = runtime.block_on(first_of(abortable(reader.read_line(1)), value(1)));
  EXPECT_FALSE(idle);
  ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
  auto [read, other] = runtime.block_on(first_of(abortable(reader.read_line(1)), never()));
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->ok());
  EXPECT_EQ(read->value(), "x");
  ::close(fds[1]);
}

}  // namespace
}  // namespace zandro::async
