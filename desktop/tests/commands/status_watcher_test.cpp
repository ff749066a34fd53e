// The status watcher against a stand-in service, with the events caught by a
// sink in place of the window: what it relays, what it reports when the
// stream fails, and that it keeps coming back.

#include "commands/status_watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "async/runtime.h"
#include "commands/service_client.h"
#include "fake_service.h"

namespace zandro::service {
namespace {

struct Event {
  std::string name;
  std::string payload;
};

class EventLog {
 public:
  // The returned sink keeps a pointer to this log, so the log must outlive whoever holds the sink.
  EventSink sink() {
    return [this](std::string name, std::string payload) {
      {
        // The inner scope releases the lock before the notification, so the woken test thread does
        // not run straight into a held mutex.
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(name), std::move(payload)});
      }
      changed_.notify_all();
    };
  }
  // The first `count` events; fails the test after thirty seconds without them.
  std::vector<Event> first(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so events that came earlier count, and a spurious
    // wake-up does not end the wait.
    bool arrived = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    EXPECT_TRUE(arrived) << "only " << events_.size() << " events";
    // After a timeout there may be fewer events than asked for; the smaller count keeps the range
    // inside the vector.
    return std::vector<Event>(events_.begin(), events_.begin() + static_cast<long>(std::min(count, events_.size())));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// Uses the same functions as the watcher, so it cannot catch a change in the format itself.
// `HasBothSidesAlikeWithNothingKnown` pins that against literal text.
std::string unavailable_payload(const std::string& message) {
  std::string out;
  unavailable_status(message).serialize(out);
  return out;
}

constexpr const char* status_line =
    R"({"type":"status","status":{"sharing":{"phase":"listening","message":"","peers":0,"bytesSent":0,)"
    R"("bytesReceived":0},"vpn":{"phase":"stopped","message":"","peers":0,"bytesSent":0,"bytesReceived":0}}})"
    "\n";
// The service's line leaves out fields such as `mode`, `peer` and `routing`; the relayed payload
// spells them out as null or 0.
constexpr const char* status_payload =
    R"({"sharing":{"phase":"listening","message":"","mode":null,"localIp":null,"peer":null,"peers":0,)"
    R"("bytesSent":0,"bytesReceived":0,"connectionAttempt":0,"connectionAttemptLimit":0,"routing":null},)"
    R"("vpn":{"phase":"stopped","message":"","mode":null,"localIp":null,"peer":null,"peers":0,"bytesSent":0,)"
    R"("bytesReceived":0,"connectionAttempt":0,"connectionAttemptLimit":0,"routing":null}})";

class StatusWatcher : public ::testing::Test {
 protected:
  // The pause between connections is cut short: what matters is that the
  // watcher comes back, not how long it waits.
  void start() {
    watcher.emplace(async::spawn(runtime.worker_executor(), watch_status(log.sink(), std::chrono::milliseconds(1))));
  }

  ~StatusWatcher() override {
    if (!watcher) return;
    // An exception leaving a destructor would end the whole test program, so it is turned into a
    // test failure.
    try {
      watcher->abort();
      (void)runtime.block_on(watcher->join());
    } catch (...) {
      ADD_FAILURE() << "waiting for the watcher's end threw";
    }
  }

  // Order matters: `socket` needs the service's path. Destruction runs backwards, so `log` goes
  // before `runtime`, and the watcher must have been joined by then.
  testutil::FakeService service;
  testutil::ScopedVariable socket{"ZANDRO_SOCKET", service.path()};
  async::Runtime runtime;
  EventLog log;
  std::optional<async::JoinHandle<void>> watcher;
};

TEST_F(StatusWatcher, RelaysEveryLineThenReportsEachFailureAndComesBack) {
  service.script({{status_line, status_line}, false});  // repeats are relayed too; then the service goes away
  service.script({{status_line, "{\"type\":\"accepted\"}\n"}, true});
  service.script({{"{\"type\":\"error\",\"message\":\"Service is stopping\"}\n"}, true});
  service.script({{"{\"type\":\"status\"}\n"}, true});
  service.script({{status_line}, true});
  start();
  std::vector<Event> events = log.first(8);
  // Stops here on a short list, because the loop below indexes all eight.
  ASSERT_EQ(events.size(), 8u);
  const std::string expected[] = {
      status_payload,
      status_payload,
      unavailable_payload("Missing or oversized IPC message"),
      status_payload,
      unavailable_payload("Unexpected service response"),
      unavailable_payload("Service is stopping"),
      unavailable_payload("Invalid IPC message"),
      status_payload,
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(events[i].name, "engine-status");
    EXPECT_EQ(events[i].payload, expected[i]) << "event " << i;
  }
  // The eighth event comes from the fifth script, so by then five connections have been made, each
  // with its own request.
  EXPECT_EQ(service.requests(), std::vector<std::string>(5, R"({"command":"watch"})"));
}

TEST_F(StatusWatcher, KeepsTryingWhileTheServiceIsAway) {
  const std::string away = service.path() + ".gone";
  testutil::ScopedVariable gone("ZANDRO_SOCKET", away);
  start();
  // Three reports mean that the watcher tried again after at least two failures.
  for (const Event& e : log.first(3)) {
    EXPECT_EQ(e.payload, unavailable_payload("Cannot reach the Zandro service at " + away));
  }
}

TEST(UnavailableStatus, HasBothSidesAlikeWithNothingKnown) {
  std::string out;
  unavailable_status("down").serialize(out);
  const std::string side =
      R"({"phase":"unavailable","message":"down","mode":null,"localIp":null,"peer":null,"peers":0,"bytesSent":0,)"
      R"("bytesReceived":0,"connectionAttempt":0,"connectionAttemptLimit":0,"routing":null})";
  EXPECT_EQ(out, R"({"sharing":)" + side + R"(,"vpn":)" + side + "}");
}

TEST(EngineStatusEvent, AFailingSinkIsIgnored) {
  EventSink failing = [](const std::string&, const std::string&) { throw std::runtime_error("window gone"); };
  EXPECT_NO_THROW(emit_engine_status(failing, unavailable_status("x")));
}

}  // namespace
}  // namespace zandro::service
