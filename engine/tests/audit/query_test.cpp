// The paged reader as the audit viewer uses it: validation, page limits,
// cursors, torn and foreign lines, and files that change under it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audit/head_digest.h"
#include "audit/journal_fixture.h"
#include "audit/query.h"
#include "audit/record_line.h"
#include "base/siphash.h"
#include "json/write.h"

namespace zandro::audit {
namespace {

using testing::client;
using testing::endpoint;
using testing::write_file;

api::Query on(std::string date, std::optional<api::Cursor> cursor = std::nullopt) {
  api::Query q;
  q.date = std::move(date);
  q.cursor = std::move(cursor);
  return q;
}

// A valid record of exactly `bytes` bytes of text (without its newline).
std::string record_of(size_t bytes, uint64_t sequence = 1, const std::string& session = "s") {
  // The padding makes up whatever the other members leave, so records numbered 1 and 120 have the
  // same length. The requested size must cover head and tail together, or the unsigned subtraction
  // below wraps to a huge count.
  std::string head = R"({"event":"flow_start","pad":")";
  std::string tail = R"(","recording_id":"r","sequence":)" + std::to_string(sequence) + R"(,"session_id":")" + session +
                     R"(","timestamp":"2026-12-15T00:00:00.000Z"})";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Gives each sequence number as written in the file, followed by a space, so the expected strings
// end in a space too.
std::string sequences(const api::Page& page) {
  std::string out;
  for (const auto& r : page.records) out += member(r, "sequence")->text + " ";
  return out;
}

class QueryTest : public ::testing::Test, public testing::JournalTest {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dir_path().c_str(), 0700), 0); }
  // Reads the directory directly; no journal has to be open.
  Result<api::Page> run(const api::Query& q) const { return query(dir_path(), q); }
  void write_day(std::string_view bytes) const { write_file(file("2026-12-15.jsonl"), bytes); }
};

// The directory does not exist, so an error about the query itself shows that the checks run
// before any file is touched.
TEST(QueryValidation, RefusesWhatTheViewerCannotMean) {
  auto with = [](auto change) {
    api::Query q = on("2026-12-15");
    change(q);
    return q;
  };
  const api::Cursor good{"2026-12-15", 0, "0123456789abcdef"};
  // The limits are tested from both sides: a session ID of 257 characters fails here and one of
  // 256 passes below. A cursor must carry the date of the query and a head of 16 digits; one case
  // changes the date and the other drops a digit.
  const struct {
    api::Query query;
    std::string error;
  } cases[] = {
      {on("2026-02-30"), "Choose a valid UTC date: input is out of range"},
      {on("2026-12"), "Choose a valid UTC date: premature end of input"},
      {on("yesterday"), "Choose a valid UTC date: input contains invalid characters"},
      {on("2026-12-15 "), "Choose a valid UTC date: trailing input"},
      {on("2026-1-05"), "Invalid date"},
      {with([](api::Query& q) { q.protocol = "tcp"; }), "Protocol must be TCP or UDP"},
      {with([](api::Query& q) { q.port = 0; }), "Port must be between 1 and 65535"},
      {with([](api::Query& q) { q.sessionId = ""; }), "Invalid session ID"},
      {with([](api::Query& q) { q.sessionId = std::string(257, 's'); }), "Invalid session ID"},
      {with([&](api::Query& q) {
         q.cursor = api::Cursor{"2026-12-14", 0, good.head};
       }),
       "Invalid audit cursor"},
      {with([&](api::Query& q) {
         q.cursor = api::Cursor{"2026-12-15", 0, "0123456789abcde"};
       }),
       "Invalid audit cursor"},
  };
  for (const auto& c : cases) {
    auto page = query("/nonexistent/journal", c.query);
    EXPECT_EQ(page ? "a page" : page.error().chain(), c.error) << c.query.date;
  }
  // Valid extremes reach the file system: the missing directory is an empty page.
  auto page = query("/nonexistent/journal", with([](api::Query& q) {
                      q.sessionId = std::string(256, 's');
                      q.port = 65535;
                      q.protocol = "UDP";
                    }));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->records.empty());
  EXPECT_FALSE(page->nextCursor);
}

TEST_F(QueryTest, MissingAndEmptyDays) {
  auto page = run(on("2026-12-15"));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->records.empty() && !page->nextCursor && page->skipped == 0);
  // Without a cursor a missing day is an empty page. A cursor says that the day was there before,
  // so its absence is an error. The digest is well formed, so the query gets as far as opening the
  // file.
  EXPECT_EQ(run(on("2026-12-15", api::Cursor{"2026-12-15", 0, head_digest("")})).error().chain(),
            "Cannot read audit journal; search again: No such file or directory");
  write_day("");
  page = run(on("2026-12-15"));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->records.empty() && !page->nextCursor && page->skipped == 0);
  ASSERT_EQ(::unlink(file("2026-12-15.jsonl").c_str()), 0);
  ASSERT_EQ(::mkdir(file("2026-12-15.jsonl").c_str(), 0700), 0);
  EXPECT_EQ(run(on("2026-12-15")).error().chain(), "Audit journal must be a regular file");
}

TEST_F(QueryTest, PagesOfFiftyRecordsWithCursors) {
  std::string text;
  for (int i = 1; i <= 120; ++i) text += record_of(200, i) + "\n";
  write_day(text);
  std::vector<std::string> pages;
  std::optional<api::Cursor> cursor;
  // The bound on the number of pages keeps a cursor that does not advance from looping forever.
  do {
    auto page = run(on("2026-12-15", cursor));
    ASSERT_TRUE(page.ok()) << page.error().chain();
    pages.push_back(std::to_string(page->records.size()) + (page->nextCursor ? "+" : ""));
    EXPECT_EQ(page->skipped, 0u);
    cursor = page->nextCursor;
    if (cursor) {
      // The head identifies the file by its first line with the newline, so it is the same on each
      // page whatever the offset.
      EXPECT_EQ(cursor->head, head_digest(record_of(200, 1) + "\n"));
      // Each line is 200 bytes and a newline, so a multiple of 201 is a line start: 10050 after
      // the first page, 20100 after the second.
      EXPECT_EQ(cursor->offset % 201, 0u);
    }
  } while (cursor && pages.size() < 5);
  EXPECT_EQ(pages, (std::vector<std::string>{"50+", "50+", "20"}));

  // When the fiftieth record is the file's last line there is nothing more to read.
  write_day(text.substr(0, size_t{50} * 201));
  auto page = run(on("2026-12-15"));
  EXPECT_EQ(page->records.size(), 50u);
  EXPECT_FALSE(page->nextCursor);
}

TEST_F(QueryTest, TheTextBudgetEndsAPageBeforeTheRecordThatDoesNotFit) {
  // A record of 12,287 bytes fills a page alone. The two of 6,000 make 12,000 and share one;
  // another 300 would make 12,300, so the last record moves to a fourth page.
  write_day(record_of(12287, 1) + "\n" + record_of(12287, 2) + "\n" + record_of(12288, 3) + "\n" + record_of(6000, 4) +
            "\n" + record_of(6000, 5) + "\n" + record_of(300, 6) + "\n");
  std::vector<std::string> pages;
  std::optional<api::Cursor> cursor;
  // Summed over all pages, to show that the oversized record is counted once and not again by the
  // page that follows.
  uint64_t skipped = 0;
  do {
    auto page = run(on("2026-12-15", cursor));
    ASSERT_TRUE(page.ok());
    pages.push_back(sequences(*page));
    skipped += page->skipped;
    cursor = page->nextCursor;
  } while (cursor && pages.size() < 10);
  EXPECT_EQ(pages, (std::vector<std::string>{"1 ", "2 ", "4 5 ", "6 "}));
  EXPECT_EQ(skipped, 1u);  // the record of 12,288 bytes
}

TEST_F(QueryTest, LinesThatAreNotRecordsAreCountedAsSkipped) {
  const std::string good = record_of(150, 1);
  // Besides text that is not an object, these fail on one member each: a sequence of zero or with
  // a fraction, a session ID that is a number, a timestamp with a space or an impossible date, and
  // a missing event.
  const std::string lines[] = {
      "not json",
      "[1,2]",
      R"({"event":"x","recording_id":"r","sequence":0,"session_id":"s","timestamp":"2026-12-15T00:00:00.000Z"})",
      R"({"event":"x","recording_id":"r","sequence":1.0,"session_id":"s","timestamp":"2026-12-15T00:00:00.000Z"})",
      R"({"event":"x","recording_id":"r","sequence":1,"session_id":7,"timestamp":"2026-12-15T00:00:00.000Z"})",
      R"({"event":"x","recording_id":"r","sequence":1,"session_id":"s","timestamp":"2026-12-15 00:00:00"})",
      R"({"event":"x","recording_id":"r","sequence":1,"session_id":"s","timestamp":"2026-02-30T00:00:00Z"})",
      R"({"recording_id":"r","sequence":1,"session_id":"s","timestamp":"2026-12-15T00:00:00.000Z"})",
  };
  std::string text = good + "\n";
  for (const auto& l : lines) text += l + "\n";
  // A lower-case t and a numeric offset are valid in a timestamp. In UTC this one falls on the
  // 14th, yet the record is returned: the file decides the day.
  text += R"({"event":"x","recording_id":"r","sequence":2,"session_id":"s","timestamp":"2026-12-15t01:02:03+05:30"})"
          "\n";
  text += good.substr(0, 100);  // torn
  write_day(text);
  auto page = run(on("2026-12-15"));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(sequences(*page), "1 2 ");
  // The eight lines above and the torn tail make nine.
  EXPECT_EQ(page->skipped, std::size(lines) + 1);
  EXPECT_FALSE(page->nextCursor);
}

TEST_F(QueryTest, ACursorInsideALineSkipsThePartialLine) {
  std::string text;
  for (int i = 1; i <= 3; ++i) text += record_of(200, i) + "\n";
  write_day(text);
  // Offset 250 lies in the second line, which covers bytes 201 to 401. The rest of that line is
  // passed over and counted, and reading starts at 402 with record 3.
  auto page = run(on("2026-12-15", api::Cursor{"2026-12-15", 250, head_digest(record_of(200, 1) + "\n")}));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(sequences(*page), "3 ");
  EXPECT_EQ(page->skipped, 1u);
  // A cursor beyond the end or with another head means the file changed.
  for (const api::Cursor& stale : {api::Cursor{"2026-12-15", 604, head_digest(record_of(200, 1) + "\n")},
                                   api::Cursor{"2026-12-15", 0, "0000000000000000"}}) {
    EXPECT_EQ(run(on("2026-12-15", stale)).error().chain(), "Audit journal changed during browsing; search again");
  }
  // 603 is three times 201, exactly the end of the file. That is still a valid place to continue
  // from, unlike 604 above.
  page = run(on("2026-12-15", api::Cursor{"2026-12-15", 603, head_digest(record_of(200, 1) + "\n")}));
  ASSERT_TRUE(page.ok());
  EXPECT_TRUE(page->records.empty() && !page->nextCursor);
}

TEST_F(QueryTest, ALineBeyondTheViewerLimitFailsTheQuery) {
  const std::string longest = record_of(65535);  // with its newline exactly at the limit
  write_day(longest + "\n" + record_of(200, 2) + "\n");
  auto page = run(on("2026-12-15"));
  ASSERT_TRUE(page.ok());
  // The long line is within the limit for reading but too large for a page's text, so it is
  // skipped and the query goes on.
  EXPECT_EQ(sequences(*page), "2 ");
  EXPECT_EQ(page->skipped, 1u);
  // One byte more fails the whole query, even when a good record comes before it, so no partial
  // page is returned. The last text has no newline: an overlong torn tail fails in the same way.
  for (const std::string& text : {record_of(65536) + "\n", record_of(200) + "\n" + record_of(65536) + "\n",
                                  record_of(200) + "\n" + std::string(70000, 'x')}) {
    write_day(text);
    EXPECT_EQ(run(on("2026-12-15")).error().chain(),
              "Audit record exceeds the viewer limit; use scripts/query-audit.py");
  }
}

TEST_F(QueryTest, FiltersKeepOnlyMatchingRecords) {
  auto journal = open();
  auto one = *AuditJournal::begin_session(journal, client("one", "203.0.113.7"));
  auto two = *AuditJournal::begin_session(journal, client("two", "2001:db8::7"));
  {
    // The DNS flow is finished by hand. The other two record their ends when they leave this
    // scope, so the scope must close before the queries run.
    auto dns = one->start_flow("UDP", endpoint("10.155.3.4", 5353), endpoint("1.1.1.1", 53)).value();
    auto web = one->start_flow("TCP", endpoint("10.155.3.4", 40000), endpoint("1.1.1.1", 443)).value();
    auto other = two->start_flow("UDP", endpoint("10.155.9.9", 5353), endpoint("8.8.8.8", 53)).value();
    ASSERT_TRUE(dns.finish("closed").ok());
  }
  // Renders each record as session:event, with :port added where the record has a destination
  // port. A session_start has none.
  auto events = [&](auto change) {
    api::Query q = on("2026-12-15");
    change(q);
    auto page = run(q);
    std::string out;
    for (const auto& r : page->records) {
      out += member(r, "session_id")->text + ":" + member(r, "event")->text;
      if (const auto* port = member(r, "destination_port")) out += ":" + port->text;
      out += " ";
    }
    return out;
  };
  EXPECT_EQ(events([](api::Query& q) {
              q.destinationIp = net::parse_ip("1.1.1.1");
              q.port = 53;
            }),
            "one:flow_start:53 one:flow_end:53 ");
  // Another spelling of the client's address matches, because addresses are compared after parsing
  // and not as text.
  EXPECT_EQ(events([](api::Query& q) { q.clientIp = net::parse_ip("2001:db8:0::7"); }),
            "two:session_start two:flow_start:53 two:flow_end:53 ");
  // The IPv4-mapped form of session one's address is a different address to the filter and finds
  // nothing.
  EXPECT_EQ(events([](api::Query& q) { q.clientIp = net::parse_ip("::ffff:203.0.113.7"); }), "");
  EXPECT_EQ(events([](api::Query& q) {
              q.protocol = "TCP";
              q.sessionId = "one";
            }),
            "one:flow_start:443 one:flow_end:443 ");
  EXPECT_EQ(events([](api::Query& q) { q.port = 443; }), "one:flow_start:443 one:flow_end:443 ");
}

// Every way a crash can cut the last line: the reader loses that line only,
// and the next append closes it so that later records read normally again.
TEST_F(QueryTest, ATornTailAtAnyByteLosesOnlyTheTornLine) {
  auto journal = open();
  {
    auto session = *AuditJournal::begin_session(journal, client());
    auto flow = session->start_flow("TCP", endpoint("10.155.3.4", 40000), endpoint("93.184.216.34", 80)).value();
    ASSERT_TRUE(session->heartbeat().ok());
    ASSERT_TRUE(flow.finish("closed").ok());
    ASSERT_TRUE(session->end("closed").ok());
  }
  const std::string whole = day("2026-12-15");
  std::vector<size_t> ends;
  // Each entry is the offset just past a newline, which is the length of the file when that line
  // is its last complete one.
  for (size_t at = whole.find('\n'); at != std::string::npos; at = whole.find('\n', at + 1)) ends.push_back(at + 1);

  auto read_all = [&](uint64_t& skipped) {
    std::vector<json::Value> records;
    std::optional<api::Cursor> cursor;
    skipped = 0;
    do {
      auto page = run(on("2026-12-15", cursor));
      // The fatal ASSERT macros need a function that returns void, so the lambda records the
      // failure and leaves the loop by hand.
      if (!page) {
        ADD_FAILURE() << page.error().chain();
        break;
      }
      records.insert(records.end(), page->records.begin(), page->records.end());
      skipped += page->skipped;
      cursor = page->nextCursor;
    } while (cursor);
    return records;
  };
  // Begun once, after the text was captured. Its own first record is overwritten by the first
  // write_day() in the loop, so only its heartbeats are seen.
  auto again = AuditJournal::begin_session(journal, client("after"));
  ASSERT_TRUE(again.ok());
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    write_day(whole.substr(0, cut));
    // Counts the lines whose newline lies within the cut. With line ends at 100 and 250, a cut at
    // 250 gives two complete lines and nothing torn; a cut at 249 gives one complete line and a
    // torn one.
    size_t complete = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin();
    bool torn = complete == 0 ? cut > 0 : ends[complete - 1] != cut;
    uint64_t skipped = 0;
    auto records = read_all(skipped);
    ASSERT_EQ(records.size(), complete) << "cut at " << cut;
    ASSERT_EQ(skipped, torn ? 1u : 0u) << "cut at " << cut;

    // The journal has to notice that the file now ends in mid-line and close that line before it
    // appends, or the heartbeat would be lost with it.
    ASSERT_TRUE((*again)->heartbeat().ok());
    // A line that lost only its newline is whole again once the append closes it.
    bool healed = torn && whole[cut] == '\n';
    records = read_all(skipped);
    // The complete lines, the heartbeat, and the torn line if only its newline was missing. In the
    // example, the cut at 249 gives 1 + 1 + 1 = 3, and a cut at 248 gives 2 with one line skipped.
    ASSERT_EQ(records.size(), complete + 1 + (healed ? 1 : 0)) << "cut at " << cut;
    ASSERT_EQ(skipped, torn && !healed ? 1u : 0u) << "cut at " << cut;
    EXPECT_EQ(member(records.back(), "session_id")->text, "after");
  }
}

TEST_F(QueryTest, ASweepThatRewritesTheDayInvalidatesCursors) {
  clock.set("2026-12-15T01:00:00.000Z");
  auto journal = open(1);
  auto session = *AuditJournal::begin_session(journal, client());
  // With the session's first record this makes 31 records at 01:00 and 30 at 02:00, more than one
  // page holds, so the first query returns a cursor.
  for (int i = 0; i < 60; ++i) {
    clock.set(i < 30 ? "2026-12-15T01:00:00.000Z" : "2026-12-15T02:00:00.000Z");
    ASSERT_TRUE(session->heartbeat().ok());
  }
  auto first = run(on("2026-12-15"));
  ASSERT_TRUE(first.ok() && first->nextCursor);
  // The same cursor still reads while the file only grows.
  ASSERT_TRUE(session->heartbeat().ok());
  ASSERT_TRUE(run(on("2026-12-15", first->nextCursor)).ok());

  // The cutoff becomes 01:30 on the 15th, between the two groups. The file's first line goes, so
  // the head stored in the cursor no longer matches.
  clock.set("2026-12-16T01:30:00.000Z");
  ASSERT_TRUE(journal->prune().ok());
  EXPECT_EQ(run(on("2026-12-15", first->nextCursor)).error().chain(),
            "Audit journal changed during browsing; search again");
  auto fresh = run(on("2026-12-15"));
  ASSERT_TRUE(fresh.ok());
  // The 30 heartbeats at 02:00 and the one appended after the first query.
  EXPECT_EQ(fresh->records.size(), 31u);
}

TEST(HeadDigest, IsSipHashOneThreeOverLengthAndLine) {
  // The reference vector of SipHash-2-4, then SipHash-1-3 values with zero keys.
  std::string message;
  // Fifteen bytes are one whole 8-byte word and seven left over; the twenty below are two words
  // and four left over. Both therefore exercise the handling of a partial last word.
  for (char c = 0; c < 15; ++c) message += c;
  EXPECT_EQ(siphash(2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash(1, 3, 0, 0, "abc"), 0xc03bc3a0042630f2ULL);
  std::string twenty;
  for (char c = 0; c < 20; ++c) twenty += c;
  EXPECT_EQ(siphash(1, 3, 0, 0, twenty), 0x639e355ae68c0100ULL);
  // For an empty line only the length is hashed, as eight bytes. The result is padded to 16 hex
  // digits, and the buffer has one more place for the terminator.
  EXPECT_EQ(head_digest(""), [] {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(siphash(1, 3, 0, 0, std::string(8, '\0'))));
    return std::string(hex);
  }());
  EXPECT_EQ(head_digest("a\n").size(), 16u);
  // The newline is part of what is hashed, so a first line that is still torn has another head
  // than the same line once closed.
  EXPECT_NE(head_digest("a\n"), head_digest("a"));
}

}  // namespace
}  // namespace zandro::audit
