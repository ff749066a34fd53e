#pragma once

// What the exit peer's tests share: a runtime, a journal in a private
// directory on a fixed clock, and a broker stand-in that builds agents without
// STUN or TURN servers, relays no candidates and answers each listen call
// with the next scripted reply (then never again).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/fake_broker.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "audit/journal_fixture.h"
#include "json/write.h"
#include "runtime/session.h"

namespace zandro::runtime::testing {

using testutil::http_reply;

inline constexpr const char* no_ice_servers =
    R"({"stun_server":{"host":"","port":0},"turn_server":{"host":"","port":0}})";
// Enough for a negotiation to start and then wait for candidates that never come.
inline constexpr const char* waiting_description = "a=ice-ufrag:Zq7T\r\na=ice-pwd:w2Jc8mJ0sWqL3vYtHc6QfXbD\r\n";

// A listen reply naming one client.
inline std::string client_reply(const std::string& local_ip, const std::string& description = "",
                                const std::string& uuid = "u-1") {
  std::string body = R"({"client":{"local_description":)";
  json::write_string(body, description);
  body += R"(,"uuid":)";
  json::write_string(body, uuid);
  body += R"(,"ip":"198.51.100.7","origin_ip":"203.0.113.9")";
  if (!local_ip.empty()) {
    body += R"(,"local_ip":)";
    json::write_string(body, local_ip);
  }
  return http_reply("200 OK", body + "}}");
}

// Every day file of the journal in `dir`, oldest first, as one text.
inline std::string journal_text(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> days;
  if (std::filesystem::exists(dir)) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".jsonl") days.push_back(entry.path());
    }
  }
  std::sort(days.begin(), days.end());
  std::string text;
  for (const auto& day : days) text += audit::testing::read_file(day.string());
  return text;
}

// "event", or "event:outcome" for session_end, of every record of the
// journal in `dir`, in order; a run of heartbeats counts as one.
inline std::vector<std::string> journal_events(const std::filesystem::path& dir) {
  static const std::regex event(R"re("event":"([a-z_]+)")re");
  static const std::regex outcome(R"re("outcome":"([a-z_]+)")re");
  std::istringstream in(journal_text(dir));
  std::vector<std::string> events;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch e, o;
    if (!std::regex_search(line, e, event)) continue;
    std::string name = e[1];
    if (name == "session_end" && std::regex_search(line, o, outcome)) name += ":" + o[1].str();
    if (!events.empty() && events.back() == name && name == "session_heartbeat") continue;
    events.push_back(name);
  }
  return events;
}

// Polls `done` for up to a minute; false if it never held.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class Broker {
 public:
  explicit Broker(std::vector<std::string> listen_replies = {}, std::string agent_config = no_ice_servers)
      : listen_replies_(std::move(listen_replies)) {
    broker_.respond("/s/agent_config", [this, agent_config](std::string_view) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        ++agents_;
        hook = on_agent_;
      }
      if (hook) hook();
      return http_reply("200 OK", agent_config);
    });
    if (listen_replies_.empty()) {
      broker_.script("/s/listen", "", true);
    } else {
      broker_.respond("/s/listen", [this](std::string_view) {
        std::lock_guard lock(mutex_);
        // Nothing written: the call waits until the loop abandons it.
        if (next_ == listen_replies_.size()) return std::string();
        return listen_replies_[next_++];
      });
    }
    broker_.script("/s/candidate", http_reply("200 OK"));
    broker_.script("/c/candidate/fetch", http_reply("200 OK", "[]"));
  }

  api::Api api() const { return api::Api::create(broker_.url()).value(); }
  std::string url() const { return broker_.url(); }
  // Agents asked for and listen calls made so far.
  size_t agents() const {
    std::lock_guard lock(mutex_);
    return agents_;
  }
  size_t listens() const {
    size_t n = 0;
    for (const std::string& target : broker_.targets()) n += target == "/s/listen";
    return n;
  }
  // With no scripted reply: whether the first listen call was given up
  // (waits up to ten seconds for it).
  bool listen_abandoned() const { return broker_.wait_for_released(1); }
  // Answers the exit peer's fetches of the client's candidate lines with
  // `body` from now on.
  void client_candidates(std::string_view body) { broker_.script("/c/candidate/fetch", http_reply("200 OK", body)); }
  // Runs on the broker's thread as each agent is asked for.
  void on_agent(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_agent_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> listen_replies_;
  size_t next_ = 0;
  size_t agents_ = 0;
  std::function<void()> on_agent_;
  // Last, so that its thread stops before the replies it reads go.
  testutil::FakeBroker broker_;
};

template <class T>
Task<Result<T>> until(async::WatchReceiver<T> receiver, std::function<bool(const T&)> done) {
  while (true) {
    T value = receiver.borrow_and_update();
    if (done(value)) co_return value;
    auto changing = receiver.changed();
    if (!co_await std::move(changing)) co_return Error("closed");
  }
}

// Waits up to a minute for the status to satisfy `done`; the last status seen.
inline api::Status wait_for_status(async::Runtime& runtime, const StatusSender& status,
                                   std::function<bool(const api::Status&)> done) {
  auto waiting = async::with_timeout(std::chrono::minutes(1), until<api::Status>(status.subscribe(), std::move(done)));
  Result<api::Status> seen = runtime.block_on(std::move(waiting));
  EXPECT_TRUE(seen.ok()) << "the status never reached the expected state; last phase " << status.get().phase
                         << ", peers " << status.get().peers;
  return seen ? *seen : status.get();
}

inline auto phase_is(std::string_view phase) {
  return [phase](const api::Status& s) { return s.phase == phase; };
}

}  // namespace zandro::runtime::testing
