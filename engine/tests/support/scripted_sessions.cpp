// Stand-ins for the peer sessions, linked into test builds in place of the
// real ones. They publish the phases a real session publishes, driven by
// environment variables so that a test can choose the behaviour of a service
// it starts as a separate process:
//   ZANDRO_TEST_CLIENT        connect (default) | fail | throw | slow-stop
//   ZANDRO_TEST_EXIT_PEER     listen (default) | fail | fail-with-cause |
//                             return | fail-on-stop
//   ZANDRO_TEST_STOP_MS       how long slow-stop takes to wind down (default 30000)
//   ZANDRO_TEST_STOPPED_FILE  created once a client session has wound down

#include "scripted_sessions.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "async/timeout.h"
#include "runtime/session_bodies.h"

namespace zandro::testing {

namespace {
std::atomic<int> exit_peer_runs{0};
std::mutex context_mutex;
std::shared_ptr<apps::AppRoutingContext> latest_context;
}  // namespace

int scripted_exit_peer_runs() {
  return exit_peer_runs.load();
}

std::shared_ptr<apps::AppRoutingContext> scripted_app_routing_context() {
  std::lock_guard lock(context_mutex);
  return latest_context;
}

}  // namespace zandro::testing

namespace zandro::runtime {

namespace {

std::string behaviour(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

void note_wound_down() {
  if (const char* path = std::getenv("ZANDRO_TEST_STOPPED_FILE")) std::ofstream(path) << "stopped\n";
}

}  // namespace

Task<Result<void>> run_client(SessionContext session) {
  auto& status = session.params.status;
  std::string mode = behaviour("ZANDRO_TEST_CLIENT", "connect");
  if (session.params.app_routing) {
    std::lock_guard lock(testing::context_mutex);
    testing::latest_context = session.params.app_routing->context;
  }
  status.modify([](api::Status& s) {
    s.phase = api::phase::connecting;
    s.localIp = "10.155.0.2";
  });
  status.modify([](api::Status& s) {
    s.phase = api::phase::connecting;
    s.connectionAttempt = 1;
    s.connectionAttemptLimit = 10;
    s.message.clear();
  });
  co_await async::sleep_for(std::chrono::milliseconds(50));
  if (mode == "fail") co_return Error("No more peers available after trying 1 peer(s)", Error::no_peers_available());
  status.modify([](api::Status& s) {
    s.phase = api::phase::connected;
    s.peer = "198.51.100.7:40000";
  });
  if (session.params.app_routing) {
    auto slice = co_await session.params.app_routing->context->lock();
    *slice = behaviour("ZANDRO_TEST_SLICE", "user.slice/user-1000.slice/user@1000.service/rirurived.slice");
  }
  if (mode == "throw") throw std::runtime_error("scripted session failure");
  session.counters->sent += 1000;
  session.counters->received += 2000;
  co_await session.params.cancel.cancelled();
  status.modify([](api::Status& s) { s.phase = api::phase::stopping; });
  if (mode == "slow-stop") {
    auto ms = std::stoi(behaviour("ZANDRO_TEST_STOP_MS", "30000"));
    co_await async::sleep_for(std::chrono::milliseconds(ms));
  }
  if (session.params.app_routing) {
    auto slice = co_await session.params.app_routing->context->lock();
    slice->reset();
  }
  note_wound_down();
  co_return success();
}

Task<Result<void>> run_exit_peer(SessionContext session) {
  ++testing::exit_peer_runs;
  std::string mode = behaviour("ZANDRO_TEST_EXIT_PEER", "listen");
  if (mode == "fail") co_return Error("Scripted exit peer failure");
  if (mode == "fail-with-cause") co_return Error("Audit storage unavailable", Error("No space left on device"));
  session.params.status.modify([](api::Status& s) {
    s.phase = api::phase::listening;
    s.message.clear();
  });
  if (mode == "return") co_return success();
  co_await session.params.cancel.cancelled();
  if (mode == "fail-on-stop") co_return Error("Scripted exit peer interrupted");
  co_return success();
}

}  // namespace zandro::runtime
