// One client session of the exit peer: what it records in the journal and
// logs for each way it can end. The relay runs on a socket pair standing in
// for the ICE connection.

#include "runtime/serve_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async/watch.h"
#include "ice/socket_pair_conn.h"
#include "json/write.h"
#include "runtime/exit_peer_fixture.h"
#include "support/captured_log.h"

namespace zandro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::journal_events;

// Runs single client sessions to each of their endings and compares three traces: journal events,
// captured log lines and the shared status. make_session() builds a session on an opened journal
// with session_start already written. serve_client() then covers clients that never connect, while
// serve_connected_client() is given one end of a socket pair and the test holds the other. Each
// case opens a journal directory of its own, so records from one case cannot show up in the next.
std::vector<std::string> with_level(const char* level, std::vector<std::string> messages) {
  // ("WARN", {"x"}) becomes "WARN zandro_engine::runtime: x". An empty list stays empty, which
  // lets a case expect no lines at all.
  for (std::string& m : messages) m = std::string(level).append(" zandro_engine::runtime: ").append(m);
  return messages;
}

class ServeClientTest : public ::testing::Test, public audit::testing::JournalTest {
 protected:
  std::shared_ptr<audit::AuditJournal> open_journal(const std::string& name) {
    auto journal = audit::AuditJournal::open(dir.file(name), 365, audit::default_max_bytes, clock.clock());
    // EXPECT_TRUE because the ASSERT macros work only in functions that return void.
    EXPECT_TRUE(journal.ok()) << journal.error().chain();
    return *journal;
  }

  // A session as the sharing loop starts it: session_start written, the
  // offer's agent handed over.
  ClientSession make_session(const std::shared_ptr<audit::AuditJournal>& journal, std::string description,
                             async::CancellationToken sharing) {
    api::RemotePeer client{std::move(description), "u-1", "198.51.100.7", "203.0.113.9", "10.155.3.4"};
    // Has to run before client is moved into the session, since the start record is made from it.
    auto audit = audit::AuditJournal::begin_session(journal, client);
    EXPECT_TRUE(audit.ok()) << audit.error().chain();
    auto agent = ice::make_ice_agent(ice::AgentSettings{}, {});
    EXPECT_TRUE(agent.ok()) << agent.error().chain();
    return ClientSession{broker.api(),
                         std::move(client),
                         std::move(agent).value(),
                         std::move(sharing),
                         std::move(audit).value(),
                         status,
                         proxy::FlowLimits::create(),
                         std::make_shared<TrafficCounters>(),
                         proxy::LocalAddresses::fixed({}),
                         0x0A9B0304,
                         1350,
                         10ms};
  }

  async::Runtime runtime;
  Broker broker;
  StatusSender status{api::Status::stopped()};
};

TEST(SessionOutcome, AStoppedRunOutranksHowTheSessionEnded) {
  struct Case {
    bool sharing_cancelled;
    bool failed;
    std::string_view expected;
  };
  // Cancellation is decisive whatever the result holds; success or failure matters only when
  // sharing was not cancelled.
  const Case cases[] = {
      {true, false, "canceled"},
      {true, true, "canceled"},
      {false, false, "closed"},
      {false, true, "error"},
  };
  for (const Case& c : cases) {
    Result<void> result = c.failed ? Result<void>(Error("Peer closed")) : success();
    EXPECT_EQ(session_outcome(c.sharing_cancelled, result), c.expected) << c.sharing_cancelled << c.failed;
  }
}

TEST_F(ServeClientTest, ClientNeverConnected) {
  struct Case {
    std::string description;
    bool stop_sharing;
    std::string outcome;
    std::string warning;
  };
  const Case cases[] = {
      {"", false, "error", "Peer session ended: Missing ICE credentials"},
      // Stopped while negotiating: still says how far it got.
      {testing::waiting_description, true, "canceled", "Peer session ended: Connection canceled"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    test_support::CapturedLog log("zandro_engine=info");
    std::string name = "never-connected-" + std::to_string(n++);
    async::CancellationToken sharing;
    // Cancelled before the session is served, so the outcome does not depend on how far
    // negotiation gets in a given time.
    if (c.stop_sharing) sharing.cancel();
    ClientSession session = make_session(open_journal(name), c.description, sharing);
    auto served = runtime.block_on(async::with_timeout(1min, serve_client(std::move(session))));
    // Holds even though the session itself failed: that outcome goes to the journal and the log.
    EXPECT_TRUE(served.ok());
    EXPECT_EQ(journal_events(dir.file(name)), (std::vector<std::string>{"session_start", "session_end:" + c.outcome}));
    EXPECT_EQ(log.lines_with("Peer session ended"), with_level("WARN", {c.warning}));
  }
}

// A client's candidate lines and the broker's replies are whatever a hostile
// party makes them: the warning that quotes them stays one line, with its
// control characters escaped and the quoted text cut short.
TEST_F(ServeClientTest, HostileCandidateTextIsLoggedAsOneEscapedLineOfBoundedLength) {
  const std::string candidate = "a=candidate:1 1 UDP 1 198.51.100.7 9 typ ";
  // Builds the broker's reply, a JSON list with one string. write_string escapes control
  // characters for transport, and decoding the reply restores them, so the session handles the raw
  // bytes.
  auto lines = [](const std::string& line) {
    std::string body = "[";
    json::write_string(body, line);
    return body + "]";
  };
  // A bare JSON string where a list is expected, so decoding fails and the error message quotes
  // the text.
  std::string hostile_reply;
  json::write_string(hostile_reply, "\n\x1b[31m" + std::string(100 << 10, 'x'));
  const struct {
    const char* what;
    std::string fetched;
    std::string shown;  // part of the warning
  } cases[] = {
      {"a forged log line", lines(candidate + "host\n2026-03-01T09:05:07.000125Z ERROR zandro_engine::runtime: forged"),
       "typ host\\n2026-03-01t09:05:07.000125z ERROR zandro_engine::runtime: forged"},
      {"a carriage return and terminal escapes", lines(candidate + "host\r\x1b[2J\x1b]0;owned\x07 x"),
       "typ host\\r\\u{1b}[2j\\u{1b}]0;owned\\u{7} x"},
      {"100 KiB", lines(candidate + std::string(100 << 10, 'h')), "typ hhhh"},
      {"100 KiB where the list belongs", hostile_reply,
       R"(Could not decode the reply body: invalid type: string "\n\u001b[31mxxx)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::CapturedLog log("zandro_engine=info");
    // Replaces the empty candidate list that Broker serves by default, so it must come before the
    // session starts fetching.
    broker.client_candidates(c.fetched);
    std::string name = "hostile-" + std::to_string(n++);
    ClientSession session = make_session(open_journal(name), testing::waiting_description, {});
    auto served = runtime.block_on(async::with_timeout(1min, serve_client(std::move(session))));
    EXPECT_TRUE(served.ok());
    std::vector<std::string> warnings = log.lines_with("Peer session ended");
    ASSERT_EQ(warnings.size(), 1u);
    // Looks for a part of the line, since the end of a long text is cut off.
    EXPECT_NE(warnings[0].find(c.shown), std::string::npos) << warnings[0];
    // The ICE connection's own warning quotes the same text.
    for (const std::string& line : log.lines_with("")) {
      // Where char is signed, UTF-8 bytes from 0x80 up are negative; the ch >= 0 test keeps them
      // from being taken for control characters.
      EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char ch) { return (ch >= 0 && ch < 0x20) || ch == 0x7f; }))
          << line;
      // The long inputs are 100 << 10 = 102400 characters, so a line that quoted one in full would
      // far exceed this.
      EXPECT_LT(line.size(), 2048u);
      EXPECT_FALSE(line.starts_with("ERROR")) << line;
    }
  }
}

TEST_F(ServeClientTest, RelayingEndsAsTheRunConnectionOrJournalSays) {
  enum class End { stop_sharing, peer_closed, connection_lost, journal_failed };
  struct Case {
    End end;
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  // journal_events folds a run of heartbeats into one entry, so this list matches however many
  // were written.
  const std::vector<std::string> connected{"session_start", "session_connected", "session_heartbeat"};
  auto then = [&](std::string last) {
    std::vector<std::string> all = connected;
    all.push_back(std::move(last));
    return all;
  };
  const Case cases[] = {
      // The relay ends with success once stopped: nothing to warn about.
      {End::stop_sharing, then("session_end:canceled"), {}, {}},
      {End::peer_closed, then("session_end:error"), {"Peer session ended: Peer closed"}, {}},
      {End::connection_lost, then("session_end:error"), {"Peer session ended: Peer connection lost"}, {}},
      // The journal refuses every record after the failure, the end included.
      {End::journal_failed,
       connected,
       {"Peer session ended: Audit storage is unavailable"},
       {"Could not persist session end error=Audit storage is unavailable"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "relayed-" + std::to_string(n++);
    SCOPED_TRACE(name);
    test_support::CapturedLog log("zandro_engine=info");
    // Leaves an old message in the status. The checks at the end expect the session to have
    // cleared it while the phase stays listening.
    status.modify([](api::Status& s) {
      s.phase = "listening";
      s.message = "an earlier offer failed";
    });
    async::CancellationToken sharing;
    std::shared_ptr<audit::AuditJournal> journal = open_journal(name);
    ClientSession session = make_session(journal, testing::waiting_description, sharing);
    async::WatchSender<bool> lost(false);
    // Swaps the agent's own channel for one the test controls, so that a lost connection can be
    // signalled at will.
    session.agent.lost = lost.subscribe();
    ice::Endpoint exit_end(boost::asio::ip::make_address("192.0.2.1"), 3478);
    ice::Endpoint client_end(boost::asio::ip::make_address("198.51.100.7"), 40000);
    auto [exit_conn, client_conn] =
        ice::SocketPairConn::make_pair(runtime.worker_executor(), exit_end, client_end).value();

    auto task = async::spawn(serve_connected_client(std::move(session), exit_conn));
    // Waits until the first heartbeat is on record, which shows the relay running. Triggering an
    // ending earlier could cut the session off before session_connected.
    ASSERT_TRUE(testing::eventually([&] { return journal_events(dir.file(name)) == connected; }));
    switch (c.end) {
      // The session holds a copy of this token; copies share their state, so cancelling here
      // reaches it.
      case End::stop_sharing: sharing.cancel(); break;
      case End::peer_closed: {
        // An empty datagram is the client's goodbye, and the session reports it as "Peer closed".
        auto sent = runtime.block_on(client_conn->send({}));
        EXPECT_TRUE(sent.ok());
        break;
      }
      case End::connection_lost: lost.send(true); break;
      // Puts the journal into its failed state without touching the disk. No session_end can
      // follow, so the events stay equal to connected.
      case End::journal_failed: journal->failure_token().cancel(); break;
    }
    auto served = runtime.block_on(async::with_timeout(1min, task.join()));
    ASSERT_TRUE(served.ok()) << served.error().chain();
    EXPECT_EQ(journal_events(dir.file(name)), c.events);
    std::string records = testing::journal_text(dir.file(name));
    // The recorded address is that of the connection's far end, client_end.
    EXPECT_NE(records.find(R"("transport_peer":"198.51.100.7:40000")"), std::string::npos) << records;
    EXPECT_EQ(log.lines_with("Peer session ended"), with_level("WARN", c.warnings));
    EXPECT_EQ(log.lines_with("Could not persist"), with_level("ERROR", c.errors));
    api::Status after = status.get();
    EXPECT_EQ(after.phase, "listening");
    EXPECT_EQ(after.message, "");
  }
}

}  // namespace
}  // namespace zandro::runtime
