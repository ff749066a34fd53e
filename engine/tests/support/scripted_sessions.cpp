// Stand-ins for the peer sessions, linked into test builds in place of the
// real ones. They publish the phases a real session publishes, driven by
// environment variables so that a test can choose the behaviour of a service
// it starts as a separate process:
//   ZANDRO_TEST_CLIENT     connect (default) | fail | throw | slow-stop
//   ZANDRO_TEST_EXIT_PEER  listen (default) | fail
//   ZANDRO_TEST_STOP_MS    how long slow-stop takes to wind down (default 30000)

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "async/timeout.h"
#include "runtime/session_bodies.h"

namespace zandro::runtime {

namespace {

std::string behaviour(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

Task<Result<void>> run_client(SessionContext session) {
  auto& status = session.params.status;
  std::string mode = behaviour("ZANDRO_TEST_CLIENT", "connect");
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
  co_return success();
}

Task<Result<void>> run_exit_peer(SessionContext session) {
  if (behaviour("ZANDRO_TEST_EXIT_PEER", "listen") == "fail") co_return Error("Scripted exit peer failure");
  session.params.status.modify([](api::Status& s) {
    s.phase = api::phase::listening;
    s.message.clear();
  });
  co_await session.params.cancel.cancelled();
  co_return success();
}

}  // namespace zandro::runtime
