#include "ice/candidate_exchange.h"

#include <gtest/gtest.h>

#include <chrono>

#include "api/fake_broker.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"

namespace zandro::ice {
namespace {

using namespace std::chrono_literals;
using testutil::FakeBroker;
using testutil::http_reply;
using Lines = std::vector<std::string>;

std::string outcome(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

class CandidateExchangeTest : public ::testing::Test {
 protected:
  CandidateExchangeTest() : api(api::Api::create(broker.url()).value()) {}

  // The bodies of the requests made so far to `path`.
  Lines bodies(std::string_view path) const {
    Lines found;
    for (const std::string& request : broker.requests()) {
      if (!request.starts_with("POST " + std::string(path) + " ")) continue;
      found.push_back(request.substr(request.find("\r\n\r\n") + 4));
    }
    return found;
  }

  async::Runtime runtime;
  FakeBroker broker;
  api::Api api;
};

Task<Result<void>> publish(api::Api api, Lines lines, bool close_queue) {
  auto [sender, receiver] = async::make_queue<std::string>(100);
  std::optional<async::QueueSender<std::string>> kept(std::move(sender));
  for (std::string& line : lines) (void)kept->try_send(std::move(line));
  if (close_queue) kept.reset();
  auto task = async::with_timeout(10s, publish_local_candidates(api, "u-1", api::Side::exit_peer, std::move(receiver)));
  co_return co_await std::move(task);
}

TEST_F(CandidateExchangeTest, PublishPostsInOrderAndStopsAfterDone) {
  broker.script("/s/candidate", http_reply("200 OK"));
  EXPECT_EQ(outcome(runtime.block_on(publish(api, {"a=candidate:1", "a=candidate:2", "done", "a=candidate:3"}, false))),
            "ok");
  EXPECT_EQ(bodies("/s/candidate"),
            (Lines{R"({"sdp":"a=candidate:1","uuid":"u-1"})", R"({"sdp":"a=candidate:2","uuid":"u-1"})",
                   R"({"sdp":"done","uuid":"u-1"})"}));
}

TEST_F(CandidateExchangeTest, PublishEndsWhenTheQueueCloses) {
  broker.script("/s/candidate", http_reply("200 OK"));
  EXPECT_EQ(outcome(runtime.block_on(publish(api, {"a=candidate:1"}, true))), "ok");
  EXPECT_EQ(bodies("/s/candidate").size(), 1u);
}

TEST_F(CandidateExchangeTest, FailedPostEndsPublishing) {
  broker.script("/s/candidate", http_reply("500 Internal Server Error"));
  EXPECT_EQ(outcome(runtime.block_on(publish(api, {"a=candidate:1", "a=candidate:2", "done"}, false))),
            "HTTP status 500 Internal Server Error for URL " + broker.url() + "/s/candidate");
  EXPECT_EQ(bodies("/s/candidate").size(), 1u);
}

struct Fetched {
  Result<void> end;
  Lines delivered;
};

// Runs the fetch task into a queue of `capacity`, taking lines off it slowly
// so that a small queue fills up, until the task ends.
Task<Fetched> fetch(api::Api api, size_t capacity) {
  auto [sender, receiver] = async::make_queue<std::string>(capacity);
  auto task = async::spawn(fetch_remote_candidates(api, "u-2", api::Side::client, std::move(sender)));
  Fetched fetched;
  while (true) {
    std::optional<std::string> line = co_await receiver.receive();
    if (!line) break;
    fetched.delivered.push_back(std::move(*line));
    co_await async::sleep_for(20ms);
  }
  Result<Result<void>> joined = co_await task.join();
  fetched.end = joined ? std::move(joined).value() : Result<void>(std::move(joined).error());
  co_return fetched;
}

TEST_F(CandidateExchangeTest, FetchDeliversEveryLineUpToDone) {
  broker.script("/c/candidate/fetch", http_reply("200 OK", R"(["a","a"," b","done","c"])"));
  Fetched fetched = runtime.block_on(fetch(api, 128));
  EXPECT_EQ(outcome(fetched.end), "ok");
  EXPECT_EQ(fetched.delivered, (Lines{"a", "a", " b"}));
  EXPECT_EQ(bodies("/c/candidate/fetch"), (Lines{R"({"uuid":"u-2"})"}));
}

TEST_F(CandidateExchangeTest, FetchWaitsWhileTheQueueIsFull) {
  broker.script("/c/candidate/fetch", http_reply("200 OK", R"(["1","2","3","4","done"])"));
  Fetched fetched = runtime.block_on(fetch(api, 1));
  EXPECT_EQ(outcome(fetched.end), "ok");
  EXPECT_EQ(fetched.delivered, (Lines{"1", "2", "3", "4"}));
}

TEST_F(CandidateExchangeTest, FetchFailureEndsTheTask) {
  broker.script("/c/candidate/fetch", http_reply("200 OK", R"(["a",2])"));
  Fetched fetched = runtime.block_on(fetch(api, 128));
  EXPECT_TRUE(fetched.delivered.empty());
  EXPECT_TRUE(outcome(fetched.end).starts_with("Invalid broker response")) << outcome(fetched.end);
}

Task<Result<void>> fetch_without_receiver(api::Api api) {
  auto [sender, receiver] = async::make_queue<std::string>(4);
  { auto gone = std::move(receiver); }
  auto task = async::with_timeout(10s, fetch_remote_candidates(api, "u-2", api::Side::client, std::move(sender)));
  co_return co_await std::move(task);
}

TEST_F(CandidateExchangeTest, FetchEndsWhenNobodyReceives) {
  broker.script("/c/candidate/fetch", http_reply("200 OK", R"(["a","done"])"));
  EXPECT_EQ(outcome(runtime.block_on(fetch_without_receiver(api))), "Candidate receiver closed");
}

Task<size_t> poll_until_aborted(api::Api api, const FakeBroker& broker) {
  auto [sender, receiver] = async::make_queue<std::string>(4);
  auto task = async::spawn(fetch_remote_candidates(api, "u-2", api::Side::client, std::move(sender)));
  for (int i = 0; i < 1000 && broker.requests().size() < 3; ++i) co_await async::sleep_for(10ms);
  task.abort();
  Result<Result<void>> joined = co_await task.join();
  EXPECT_FALSE(joined.ok());
  std::optional<std::string> line = co_await receiver.receive();
  EXPECT_FALSE(line.has_value());
  co_return broker.requests().size();
}

TEST_F(CandidateExchangeTest, EmptyRepliesArePolledUntilAborted) {
  broker.script("/c/candidate/fetch", http_reply("200 OK", "[]"));
  EXPECT_GE(runtime.block_on(poll_until_aborted(api, broker)), 3u);
}

}  // namespace
}  // namespace zandro::ice
