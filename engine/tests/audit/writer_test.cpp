// The journal's records as they land in the day files: exact bytes, order,
// durability rules, the storage cap and the failure that stops sharing.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/timeout.h"
#include "audit/journal_fixture.h"
#include "support/captured_log.h"

namespace zandro::audit {
namespace {

using testing::client;
using testing::endpoint;
using testing::read_file;
using testing::write_file;

// Only text closed by a newline counts as a line, so "a\nb" gives just "a". A torn tail would not
// show in the line counts of the tests; those that care about the exact bytes look at the whole
// text.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Random identifiers and monotonic durations vary from run to run.
std::string normalised(std::string line) {
  // Exactly 32 lowercase hex digits are replaced, so an identifier of another length or case stays
  // in the line and fails the comparison.
  line = std::regex_replace(line, std::regex(R"("recording_id":"[0-9a-f]{32}")"), R"("recording_id":"R")");
  line = std::regex_replace(line, std::regex(R"("flow_id":"[0-9a-f]{32}")"), R"("flow_id":"F")");
  // Replaces a list of exactly two identifiers. An empty list or one of another length stays as it
  // is, so the expected lines still pin how many flows were active.
  line = std::regex_replace(line, std::regex(R"("active_flow_ids":\["[0-9a-f]{32}","[0-9a-f]{32}"\])"),
                            R"("active_flow_ids":["F","F"])");
  // The raw strings need the `re` delimiter because the pattern itself contains `)"`, which would
  // end a plain one. `$1` puts the matched key back, so `"elapsed_ms":17` becomes
  // `"elapsed_ms":0`. `unix_ms` is left alone, as it comes from the test's own clock.
  line = std::regex_replace(line, std::regex(R"re("(elapsed_ms|duration_ms)":[0-9]+)re"), R"("$1":0)");
  return line;
}

// Puts a known node identifier on disk before a test opens its journal, so that `node_id` can be
// compared literally in the expected records.
class WriterTest : public ::testing::Test, public testing::JournalTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_path().c_str(), 0700), 0);
    write_file(file("node-id"), "0123456789abcdef0123456789ABCDEF");
  }
};

// Takes one session through its start, three connections, heartbeats, two flows and its end, and
// compares all thirteen records. The clock moves once, right after the session begins, so the
// first record carries .123 and the other twelve .200.
TEST_F(WriterTest, EveryEventHasItsExactLine) {
  auto journal = open();
  // The quote inside the identifier checks the escaping in `session_id`. The empty last argument
  // is expected as an empty `client_tunnel_ip`, not as null.
  auto session = *AuditJournal::begin_session(journal, client("b1e2\"x", "203.0.113.7", ""));
  clock.set("2026-12-15T03:16:24.200Z");
  ASSERT_TRUE(session->connected(endpoint("198.51.100.2", 40000)).ok());
  ASSERT_TRUE(session->connected(endpoint("2001:db8::1", 3478)).ok());
  // An unknown peer keeps its key in the record, with null as the value.
  ASSERT_TRUE(session->connected(std::nullopt).ok());
  ASSERT_TRUE(session->heartbeat().ok());
  {
    // The start record is written inside this call, before the address and the counters below are
    // set. Record 6 therefore has zero bytes and a null `egress_local`, and record 7 is the first
    // to show 40, 120 and the address.
    auto flow = session->start_flow("UDP", endpoint("10.155.3.4", 5353), endpoint("1.1.1.1", 53)).value();
    flow.set_egress_local(endpoint("192.0.2.10", 61000));
    flow.counters()->bytes_sent = 40;
    flow.counters()->bytes_received = 120;
    ASSERT_TRUE(flow.record("flow_connected", "connected").ok());
    auto other = session->start_flow("TCP", endpoint("10.155.3.4", 40001), endpoint("2001:db8::5", 443)).value();
    // Both flows are open here, so this heartbeat lists two identifiers; the one after the block
    // lists none.
    ASSERT_TRUE(session->heartbeat().ok());
    ASSERT_TRUE(flow.finish("idle_or_closed").ok());
  }  // `other` is dropped unfinished
  ASSERT_TRUE(session->heartbeat().ok());
  ASSERT_TRUE(session->end("closed").ok());

  // The keys of a record stand in alphabetical order. The shared pieces are cut where keys of a
  // single event have to fit in between, such as `transport_peer` between `timestamp` and
  // `unix_ms`.
  const std::string base = R"("client_ip":"203.0.113.7","client_tunnel_ip":"","egress_public":null,"elapsed_ms":0,)";
  // Ends in a comma like the other pieces. The session_end entry cuts that comma off, because the
  // piece after it starts with its own.
  const std::string ids = R"("identity_source":"broker_observation","node_id":"0123456789abcdef0123456789ABCDEF",)";
  const std::string udp_flow =
      R"({"bytes_received":120,"bytes_sent":40,"client_ip":"203.0.113.7","client_tunnel_ip":"",)"
      R"("destination":"1.1.1.1:53","destination_ip":"1.1.1.1","destination_port":53,"duration_ms":0,)";
  const std::string udp_flow_before_traffic =
      R"({"bytes_received":0,"bytes_sent":0,"client_ip":"203.0.113.7","client_tunnel_ip":"",)"
      R"("destination":"1.1.1.1:53","destination_ip":"1.1.1.1","destination_port":53,"duration_ms":0,)";
  const std::string tcp_flow =
      R"({"bytes_received":0,"bytes_sent":0,"client_ip":"203.0.113.7","client_tunnel_ip":"",)"
      R"("destination":"[2001:db8::5]:443","destination_ip":"2001:db8::5","destination_port":443,"duration_ms":0,)";
  const std::string flow_ids = R"("flow_id":"F","identity_source":"broker_observation",)"
                               R"("node_id":"0123456789abcdef0123456789ABCDEF",)";
  const std::string tail = R"("session_id":"b1e2\"x",)";
  // Both fields give the same instant: the seconds part 1797304584 is 03:16:24 UTC on that day,
  // and the last three digits are the milliseconds of the timestamp.
  const std::string at1 = R"("timestamp":"2026-12-15T03:16:24.123Z","unix_ms":1797304584123})";
  const std::string at2 = R"("timestamp":"2026-12-15T03:16:24.200Z","unix_ms":1797304584200})";
  const std::vector<std::string> expected = {
      "{" + base + R"("event":"session_start",)" + ids + R"("recording_id":"R","schema":1,"sequence":1,)" + tail + at1,
      "{" + base + R"("event":"session_connected",)" + ids + R"("recording_id":"R","schema":1,"sequence":2,)" + tail +
          R"("timestamp":"2026-12-15T03:16:24.200Z","transport_peer":"198.51.100.2:40000","unix_ms":1797304584200})",
      "{" + base + R"("event":"session_connected",)" + ids + R"("recording_id":"R","schema":1,"sequence":3,)" + tail +
          R"("timestamp":"2026-12-15T03:16:24.200Z","transport_peer":"[2001:db8::1]:3478","unix_ms":1797304584200})",
      "{" + base + R"("event":"session_connected",)" + ids + R"("recording_id":"R","schema":1,"sequence":4,)" + tail +
          R"("timestamp":"2026-12-15T03:16:24.200Z","transport_peer":null,"unix_ms":1797304584200})",
      R"({"active_flow_ids":[],)" + base + R"("event":"session_heartbeat",)" + ids +
          R"("recording_id":"R","schema":1,"sequence":5,)" + tail + at2,
      udp_flow_before_traffic + R"("egress_local":null,"egress_public":null,"elapsed_ms":0,"event":"flow_start",)" +
          flow_ids + R"("outcome":"attempting","protocol":"UDP","recording_id":"R","schema":1,"sequence":6,)" + tail +
          R"("source":"10.155.3.4:5353","started_at":"2026-12-15T03:16:24.200Z",)" + at2,
      udp_flow + R"("egress_local":"192.0.2.10:61000","egress_public":null,"elapsed_ms":0,"event":"flow_connected",)" +
          flow_ids + R"("outcome":"connected","protocol":"UDP","recording_id":"R","schema":1,"sequence":7,)" + tail +
          R"("source":"10.155.3.4:5353","started_at":"2026-12-15T03:16:24.200Z",)" + at2,
      tcp_flow + R"("egress_local":null,"egress_public":null,"elapsed_ms":0,"event":"flow_start",)" + flow_ids +
          R"("outcome":"attempting","protocol":"TCP","recording_id":"R","schema":1,"sequence":8,)" + tail +
          R"("source":"10.155.3.4:40001","started_at":"2026-12-15T03:16:24.200Z",)" + at2,
      R"({"active_flow_ids":["F","F"],)" + base + R"("event":"session_heartbeat",)" + ids +
          R"("recording_id":"R","schema":1,"sequence":9,)" + tail + at2,
      udp_flow + R"("egress_local":"192.0.2.10:61000","egress_public":null,"elapsed_ms":0,"event":"flow_end",)" +
          flow_ids + R"("outcome":"idle_or_closed","protocol":"UDP","recording_id":"R","schema":1,"sequence":10,)" +
          tail + R"("source":"10.155.3.4:5353","started_at":"2026-12-15T03:16:24.200Z",)" + at2,
      tcp_flow + R"("egress_local":null,"egress_public":null,"elapsed_ms":0,"event":"flow_end",)" + flow_ids +
          R"("outcome":"interrupted","protocol":"TCP","recording_id":"R","schema":1,"sequence":11,)" + tail +
          R"("source":"10.155.3.4:40001","started_at":"2026-12-15T03:16:24.200Z",)" + at2,
      R"({"active_flow_ids":[],)" + base + R"("event":"session_heartbeat",)" + ids +
          R"("recording_id":"R","schema":1,"sequence":12,)" + tail + at2,
      "{" + base + R"("event":"session_end",)" + ids.substr(0, ids.size() - 1) +
          R"(,"outcome":"closed","recording_id":"R","schema":1,"sequence":13,)" + tail + at2,
  };
  auto lines = lines_of(day("2026-12-15"));
  // A wrong count has to stop the test here: the loop indexes both lists together, and the check
  // after it reads lines[12], the thirteenth record.
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(normalised(lines[i]), expected[i]) << "line " << i + 1;
  // One recording identifier for the whole session, the flow's own in its records.
  EXPECT_EQ(lines[0].substr(lines[0].find("recording_id"), 50), lines[12].substr(lines[12].find("recording_id"), 50));
  // Usage is the day file's size to the byte, newlines included. The node-id file in the same
  // directory does not count towards it.
  EXPECT_EQ(journal->used(), day("2026-12-15").size());
}

// Beginning a session writes its record 1, so the two sessions start with a1 and b1 before any
// heartbeat. Each then counts on by itself, whatever the other writes in between.
TEST_F(WriterTest, SessionsInterleaveWithTheirOwnSequences) {
  auto journal = open();
  auto a = *AuditJournal::begin_session(journal, client("a"));
  auto b = *AuditJournal::begin_session(journal, client("b"));
  ASSERT_TRUE(a->heartbeat().ok());
  ASSERT_TRUE(b->heartbeat().ok());
  ASSERT_TRUE(a->end("canceled").ok());
  std::string text;
  for (const auto& line : lines_of(day("2026-12-15"))) {
    std::smatch m;
    // Relies on `session_id` following `sequence` directly and on identifiers of one character. A
    // line that does not match adds a lone space to the text, which fails the comparison below.
    std::regex_search(line, m, std::regex(R"re("sequence":(\d+),"session_id":"(\w)")re"));
    text += m[2].str() + m[1].str() + " ";
  }
  EXPECT_EQ(text, "a1 b1 a2 b2 a3 ");
}

// Records written at once from many threads, as the relays write them on the
// blocking pool, share their syncs: every one lands whole, and each session's
// are numbered in the order they went into the file.
TEST_F(WriterTest, RecordsFromManyThreadsAllLandInTheirSessionsOrder) {
  auto journal = open();
  constexpr size_t sessions = 4;
  constexpr size_t threads_per_session = 4;
  constexpr size_t flows_per_thread = 25;
  std::vector<std::shared_ptr<AuditSession>> opened;
  opened.reserve(sessions);
  // The sessions begin one after another before any thread starts, so record 1 of each is its
  // session_start.
  for (const char* id : {"a", "b", "c", "d"}) opened.push_back(*AuditJournal::begin_session(journal, client(id)));
  std::vector<std::thread> threads;
  threads.reserve(sessions * threads_per_session);
  // A fatal assertion inside a thread would only return from its lambda. The threads count their
  // failures here instead, and the main thread checks the sum after joining them.
  std::atomic<int> failures = 0;
  for (size_t t = 0; t < sessions * threads_per_session; ++t) {
    // `opened[t % sessions]` is evaluated while the lambda is made, so the loop may go on changing
    // `t`. Threads 0, 4, 8 and 12 share the first session, which puts four writers on every
    // sequence.
    threads.emplace_back([&, session = opened[t % sessions]] {
      for (size_t i = 0; i < flows_per_thread; ++i) {
        auto flow = session->start_flow("TCP", endpoint("10.155.3.4", 40000), endpoint("192.0.2.1", 443));
        // The checks stop at the first failure, so a flow that did not start is never used. A flow
        // that goes through leaves three records, which makes 1 + 4 × 25 × 3 = 301 for each
        // session.
        if (!flow || !flow->record("flow_connected", "connected").ok() || !flow->finish("closed").ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  std::map<std::string, int> last_sequence;
  size_t flow_ends = 0;
  for (const auto& line : lines_of(day("2026-12-15"))) {
    std::smatch m;
    // Two records run together or one cut short would leave a line without this pair of keys or
    // upset the numbering checked below.
    ASSERT_TRUE(std::regex_search(line, m, std::regex(R"re("sequence":(\d+),"session_id":"(\w)")re"))) << line;
    int sequence = std::stoi(m[1].str());
    // The map starts an unseen session at 0, so its first record must be 1. A gap, a repeated
    // number or two swapped records fails here.
    EXPECT_EQ(sequence, last_sequence[m[2].str()] + 1) << line;
    last_sequence[m[2].str()] = sequence;
    // The comparison adds 0 or 1. The total must come to 4 × 4 × 25 = 400.
    flow_ends += line.find(R"("event":"flow_end")") != std::string::npos;
  }
  // Each flow's end was recorded once: the dropped flows counted as ended.
  EXPECT_EQ(flow_ends, sessions * threads_per_session * flows_per_thread);
  EXPECT_EQ(journal->used(), day("2026-12-15").size());
}

// Takes the flow by value so that the task owns it. When the task is aborted the flow is dropped
// with it, and that drop is what owes the interrupted end.
Task<Result<void>> record_connected(AuditFlow flow) {
  auto recording = flow.async_record("flow_connected", "connected");
  co_return co_await std::move(recording);
}

// Gives each record as event:outcome, such as "flow_end:interrupted", or as the event alone where
// it has no outcome, such as "session_start". The first pattern can expect `event` ahead of
// `outcome` because the keys are sorted.
std::vector<std::string> events_of(const std::string& text) {
  std::vector<std::string> events;
  for (const auto& line : lines_of(text)) {
    std::smatch m;
    std::regex_search(line, m, std::regex(R"re("event":"(\w+)".*"outcome":"(\w+)")re"));
    if (m.empty()) std::regex_search(line, m, std::regex(R"re("event":"(\w+)")re"));
    events.push_back(m[1].str() + (m.size() > 2 && m[2].matched ? ":" + m[2].str() : ""));
  }
  return events;
}

// A relay stopped while its flow's record waits for the disk: the task ends
// at once, as no thread that runs tasks waits for the disk; the record still
// lands, the end that the dropped flow owes lands after it, and the
// session's end after both.
TEST_F(WriterTest, RecordsLeftOnTheWayKeepTheirOrder) {
  // Declared ahead of the journal and the runtime, so it is destroyed after both; the journal
  // syncs through it.
  testing::HeldDisk disk;
  auto journal = open(365, default_max_bytes, disk.sync());
  async::Runtime runtime;
  auto session = *AuditJournal::begin_session(journal, client());
  auto flow = session->start_flow("TCP", endpoint("10.155.3.4", 40000), endpoint("93.184.216.34", 443)).value();
  // The hold begins only after session_start and flow_start are written. Those calls block this
  // thread, and nothing else would release the disk.
  auto held = disk.hold();
  auto connecting = async::spawn(record_connected(std::move(flow)));
  // Without this wait the abort could reach the task before it had started its record, and
  // flow_connected would be missing from the file.
  ASSERT_TRUE(disk.wait_until_holding());
  connecting.abort();
  // The disk stays held until the release further down. A task that waited for it would run into
  // the ten seconds and end with another error, which is why the message is compared and not just
  // the failure.
  auto stopped = runtime.block_on(async::with_timeout(std::chrono::seconds(10), connecting.join()));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "task was cancelled") << "the stopped task waited for the disk";

  // Spawned while the disk is still held, so the session's end is asked for with the flow's
  // records still on their way. The order in the file must then come from the journal and not from
  // a fast disk.
  auto ending = async::spawn(session->async_end("canceled"));
  disk.release();
  auto ended = runtime.block_on(async::with_timeout(std::chrono::seconds(10), ending.join()));
  // Two results are nested: the outer one says that the task was joined in time, the inner one
  // that its record was written.
  ASSERT_TRUE(ended.ok() && ended->ok());
  EXPECT_EQ(events_of(day("2026-12-15")),
            (std::vector<std::string>{"session_start", "flow_start:attempting", "flow_connected:connected",
                                      "flow_end:interrupted", "session_end:canceled"}));
}

// The two records are one millisecond apart across midnight UTC. Each goes by its own time, not by
// the session's start, and the sequence runs on into the new file.
TEST_F(WriterTest, RecordsGoToTheFileOfTheirUtcDay) {
  clock.set("2026-12-15T23:59:59.999Z");
  auto journal = open();
  auto session = *AuditJournal::begin_session(journal, client());
  clock.set("2026-12-16T00:00:00.000Z");
  ASSERT_TRUE(session->heartbeat().ok());
  auto first = lines_of(day("2026-12-15"));
  auto second = lines_of(day("2026-12-16"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].find(R"("timestamp":"2026-12-15T23:59:59.999Z")"), std::string::npos);
  EXPECT_NE(second[0].find(R"("sequence":2,)"), std::string::npos);
  // 1797379200000 is 20803 days of 86400000 ms exactly, the first millisecond of the new day.
  EXPECT_NE(second[0].find(R"("timestamp":"2026-12-16T00:00:00.000Z","unix_ms":1797379200000)"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file("2026-12-16.jsonl").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the file made at the change of day must have
  // exactly owner read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(WriterTest, ATornLastLineIsClosedBeforeTheNextRecord) {
  write_file(file("2026-12-15.jsonl"), R"({"event":"session_start","sequ)");
  auto journal = open();
  // Read before the session begins, as beginning it already writes a record.
  const uint64_t before = journal->used();
  auto session = *AuditJournal::begin_session(journal, client());
  std::string text = day("2026-12-15");
  ASSERT_TRUE(text.starts_with("{\"event\":\"session_start\",\"sequ\n{\"client_ip\""));
  EXPECT_TRUE(text.ends_with("}\n"));
  // The torn piece is 30 bytes long. This check and the next hold together only if `before` was
  // 30, so opening the journal must have counted the bytes it found.
  EXPECT_EQ(journal->used(), text.size());
  EXPECT_EQ(journal->used() - before, text.size() - 30);  // the record and the newline that closed the torn line
}

TEST_F(WriterTest, TheCapAdmitsTheRecordThatFillsItAndStopsTheNextOne) {
  // A journal as large as the session's first record plus one heartbeat. The
  // heartbeat carries the session's elapsed milliseconds: both heartbeats
  // come after the same pause, so that the number has three digits in both
  // and the lines are equally long on a loaded machine too.
  const auto pause = std::chrono::milliseconds(200);
  // Holds both of the probe's lines, session_start and the heartbeat. Only its length matters: it
  // becomes the cap of the real journal.
  std::string start_line;
  {
    testutil::TempDir scratch;
    auto probe = *AuditJournal::open(scratch.file("j"), 365, default_max_bytes, clock.clock());
    auto s = *AuditJournal::begin_session(probe, client());
    std::this_thread::sleep_for(pause);
    ASSERT_TRUE(s->heartbeat().ok());
    start_line = read_file(scratch.file("j/2026-12-15.jsonl"));
  }
  // The cap equals the two records to the byte, so the heartbeat below must be admitted with
  // nothing to spare.
  auto journal = open(365, start_line.size());
  auto session = *AuditJournal::begin_session(journal, client());
  std::this_thread::sleep_for(pause);
  ASSERT_TRUE(session->heartbeat().ok());
  EXPECT_EQ(journal->used(), start_line.size());
  EXPECT_FALSE(journal->failure_token().is_cancelled());

  const std::string before = day("2026-12-15");
  test_support::CapturedLog log("zandro_engine=info");
  auto flow = session->start_flow("TCP", endpoint("10.155.3.4", 40000), endpoint("93.184.216.34", 80));
  ASSERT_FALSE(flow.ok());
  // The record that hits the cap gets this message. Calls after it find the journal already failed
  // and get "Audit storage is unavailable".
  EXPECT_EQ(flow.error().chain(), "Audit storage limit reached; sharing stopped to avoid unrecorded traffic");
  EXPECT_TRUE(journal->failure_token().is_cancelled());
  // The flow that was never recorded still tried to record its end, once.
  EXPECT_EQ(log.lines_with("Could not persist flow end").size(), 1u);
  EXPECT_EQ(session->heartbeat().error().chain(), "Audit storage is unavailable");
  EXPECT_EQ(session->end("error").error().chain(), "Audit storage is unavailable");
  // The refused records left nothing behind, not even part of a line.
  EXPECT_EQ(day("2026-12-15"), before);
}

TEST_F(WriterTest, ARecordLeftUnwrittenMidSessionStopsTheJournal) {
  // 1500 bytes have to hold session_start and flow_start but not flow_end as well. If records grow
  // or shrink, this number may need to move with them.
  auto journal = open(365, 1500);
  auto session = *AuditJournal::begin_session(journal, client());
  auto flow = session->start_flow("UDP", endpoint("10.155.3.4", 5353), endpoint("1.1.1.1", 53)).value();
  // flow_end does not fit: the flow stays active, the attempt to record it
  // as interrupted fails on the failed journal, and the loss is logged once.
  test_support::CapturedLog log("zandro_engine=info");
  auto finished = flow.finish("closed");
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().chain(), "Audit storage limit reached; sharing stopped to avoid unrecorded traffic");
  EXPECT_TRUE(journal->failure_token().is_cancelled());
  { auto dropped = std::move(flow); }
  // The capture began before `finish`, so a count of one also shows that `finish` returned its
  // error without logging this line. The logged error is that of the second attempt, made when the
  // flow was dropped.
  auto logged = log.lines_with("Could not persist flow end");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0],
            "ERROR zandro_engine::audit: Could not persist flow end; end time is unknown error=Audit storage is "
            "unavailable");
}

TEST_F(WriterTest, ADayFileThatIsASymbolicLinkIsNotFollowed) {
  // The target exists and is empty, so a record written through the link would show in it.
  write_file(dir.file("elsewhere"), "");
  // Opened while the clock is still on the 15th. The link then takes the name of the next day's
  // file, which the journal meets only when the clock moves.
  auto journal = open();
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), file("2026-12-16.jsonl").c_str()), 0);
  clock.set("2026-12-16T01:00:00.000Z");
  auto session = AuditJournal::begin_session(journal, client());
  // A session whose first record cannot be written does not begin, and the failure stops the whole
  // journal.
  ASSERT_FALSE(session.ok());
  EXPECT_TRUE(journal->failure_token().is_cancelled());
  EXPECT_EQ(read_file(dir.file("elsewhere")), "");
}

}  // namespace
}  // namespace zandro::audit
