// The command door: which names it takes, where bodies run, and that every
// call it takes is answered once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "async/runtime.h"
#include "shell/dispatcher.h"

namespace zandro::shell {
namespace {

// Hands the answer and the answering thread to the test.
class FutureSink : public shell::ReplySink {
 public:
  // Runs on whichever thread answers, so the recorded id is the answering one. A promise can be
  // set only once; a second answer would throw `std::future_error`.
  void send(std::string reply_json) override { promise.set_value({std::move(reply_json), std::this_thread::get_id()}); }
  std::promise<std::pair<std::string, std::thread::id>> promise;
};

// `sink` comes before `answer` because the future is taken from its promise. The sink is shared
// with the responder, so it stays alive while a body still holds the call. `get()` works once per
// object, since reading the future empties it.
struct Pending {
  std::shared_ptr<FutureSink> sink = std::make_shared<FutureSink>();
  std::future<std::pair<std::string, std::thread::id>> answer = sink->promise.get_future();

  shell::Call call(std::string name) {
    json::Value args;
    args.kind = json::Kind::object;
    return shell::Call{std::move(name), std::move(args), shell::Responder(sink)};
  }
  // Waits for the answer; a generous bound keeps a lost answer from hanging the run.
  std::pair<std::string, std::thread::id> get() {
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      throw std::runtime_error("no answer");
    }
    return answer.get();
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    dispatcher.add_inline("save_settings", [this](const shell::Call&) {
      inline_thread = std::this_thread::get_id();
      return Answer::value("{\"saved\":true}");
    });
    dispatcher.add_task("bootstrap", [](const shell::Call&) -> Task<Answer> { co_return Answer::value("[1,2]"); });
    dispatcher.add_task("connect_vpn",
                        [](const shell::Call&) -> Task<Answer> { co_return Answer::error("Not connected"); });
    dispatcher.add_task("broken", [](const shell::Call&) -> Task<Answer> {
      // The `co_return` below is never reached, but it makes the lambda a coroutine. Without it
      // the exception would leave the plain function call instead of the task's body.
      throw std::runtime_error("body failed");
      co_return Answer::value("null");
    });
  }

  async::Runtime runtime;
  Dispatcher dispatcher;
  std::thread::id inline_thread;
};

TEST_F(DispatcherTest, NamesMatchExactlyOrTheCallIsLeftToTheShell) {
  // Near misses in case, length, and trailing space or newline, so matching by prefix or after
  // trimming would fail here.
  for (const char* name : {"Bootstrap", "bootstra", "bootstrap ", "", "save_settings\n", "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    Pending pending;
    shell::Call call = pending.call(name);
    EXPECT_FALSE(dispatcher.invoke(call));
    EXPECT_FALSE(call.responder.answered());
    // A refused call must come back whole, so that the shell can still handle it under its own
    // name.
    EXPECT_EQ(call.name, name);
    call.responder.reject("not found");
  }
}

TEST_F(DispatcherTest, InlineCommandAnswersBeforeReturningOnTheCallingThread) {
  Pending pending;
  shell::Call call = pending.call("save_settings");
  EXPECT_TRUE(dispatcher.invoke(call));
  // A wait of zero only asks whether the answer is already there. Any longer wait would let a late
  // answer pass.
  ASSERT_EQ(pending.answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto [reply, thread] = pending.get();
  EXPECT_EQ(reply, R"({"ok":{"saved":true}})");
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_EQ(inline_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TaskCommandsAnswerFromTheRuntimeNotTheCaller) {
  struct Case {
    const char* name;
    const char* reply;
  };
  // The last body throws, yet its caller still gets an answer: a fixed text, not the exception's
  // `body failed`.
  for (auto c : {Case{"bootstrap", R"({"ok":[1,2]})"}, Case{"connect_vpn", R"({"error":"Not connected"})"},
                 Case{"broken", R"({"error":"The command ended without an answer"})"}}) {
    SCOPED_TRACE(c.name);
    Pending pending;
    shell::Call call = pending.call(c.name);
    EXPECT_TRUE(dispatcher.invoke(call));
    auto [reply, thread] = pending.get();
    EXPECT_EQ(reply, c.reply);
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

TEST_F(DispatcherTest, ManyCallsOfOneCommandAllAnswer) {
  // Each call has its own promise, so one lost answer cannot be hidden by another. All twenty are
  // started before the first is awaited.
  std::vector<Pending> pending(20);
  for (auto& p : pending) {
    // The local call is gone at the end of each turn, perhaps before its body has run, so the task
    // cannot rely on this object.
    shell::Call call = p.call("bootstrap");
    ASSERT_TRUE(dispatcher.invoke(call));
  }
  for (auto& p : pending) EXPECT_EQ(p.get().first, R"({"ok":[1,2]})");
}

}  // namespace
}  // namespace zandro::shell
