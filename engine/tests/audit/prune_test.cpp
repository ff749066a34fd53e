// The retention sweep: what goes, what stays byte for byte, and the space it
// measures afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audit/journal_fixture.h"
#include "audit/runtime_fixture.h"
#include "support/captured_log.h"

namespace zandro::audit {
namespace {

using testing::at;
using testing::client;
using testing::endpoint;
using testing::write_file;

// The extra text goes between two members, so it has to begin with its own comma.
std::string line_at(int64_t ms, const std::string& extra = "") {
  return "{\"event\":\"session_heartbeat\"" + extra + ",\"unix_ms\":" + std::to_string(ms) + "}\n";
}

class PruneTest : public ::testing::Test, public testing::JournalTest {
 protected:
  // The directory is made before any journal is opened, so that a test can place files for the
  // opening sweep to find. It needs mode 0700, because opening refuses a directory that others can
  // enter.
  void SetUp() override { ASSERT_EQ(::mkdir(dir_path().c_str(), 0700), 0); }

  uint64_t size(const std::string& name) const { return std::filesystem::file_size(file(name)); }
  // Sorted, because directory iteration has no defined order. The list includes node-id once a
  // journal has been opened.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir_path())) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(PruneTest, OneDayOfRetentionKeepsWhatIsYoungerThanADay) {
  // One day before the clock set below: 2026-12-15T10:00 less 24 hours.
  const int64_t cutoff = at("2026-12-14T10:00:00.000Z");
  // A file dated before the cutoff's day goes as a whole.
  write_file(file("2026-12-13.jsonl"), line_at(at("2026-12-13T23:00:00.000Z")));
  // Expired lines are those at or before the cutoff, wherever they stand.
  write_file(file("2026-12-14.jsonl"), line_at(cutoff - 1000) + line_at(cutoff) + line_at(cutoff + 1) +
                                           line_at(cutoff - 1) + "not json at all\n" + "{\"torn\":");
  write_file(file("2026-12-15.jsonl"), line_at(at("2026-12-15T09:00:00.000Z")));
  // A day later than the clock's is kept and counted, even though its content is not a record.
  write_file(file("2026-12-20.jsonl"), "from a clock that went back\n");
  clock.set("2026-12-15T10:00:00.000Z");
  // Opening runs a sweep itself, so no call to prune() is needed here.
  auto journal = open(1);
  EXPECT_EQ(names(), (std::vector<std::string>{"2026-12-14.jsonl", "2026-12-15.jsonl", "2026-12-20.jsonl", "node-id"}));
  EXPECT_EQ(day("2026-12-14"), line_at(cutoff + 1) + "not json at all\n" + "{\"torn\":");
  EXPECT_EQ(journal->used(), size("2026-12-14.jsonl") + size("2026-12-15.jsonl") + size("2026-12-20.jsonl"));
}

TEST_F(PruneTest, LinesThatDoNotParseAsOldStay) {
  const int64_t cutoff = at("2026-12-14T10:00:00.000Z");
  // Only an integer unix_ms that fits a signed 64-bit number can make a line expire. These hold a
  // fraction, a string, a number one above the signed maximum, an array, an exponent, no such
  // member and invalid UTF-8. The last line is young and has no newline, which must not be added.
  const std::string survivors =
      "{\"unix_ms\":1.5}\n{\"unix_ms\":\"1\"}\n{\"unix_ms\":9223372036854775808}\n[1]\n"
      "{\"unix_ms\":-1e3}\n{\"other\":1}\n\xff\xfe\n{\"unix_ms\":" +
      std::to_string(cutoff + 1) + "}";
  // The first three survivors take 16 + 16 + 32 = 64 bytes, so the split falls between two lines
  // and the expired line goes in whole. Its -5 is a valid integer before the cutoff, so negative
  // times expire as well.
  write_file(file("2026-12-14.jsonl"), line_at(cutoff) + survivors.substr(0, 64) + line_at(-5) + survivors.substr(64));
  clock.set("2026-12-15T10:00:00.000Z");
  open(1);
  EXPECT_EQ(day("2026-12-14"), survivors);
}

TEST_F(PruneTest, ACutoffDayWithNothingLeftIsRemovedAndOneWithNothingOldIsUntouched) {
  const int64_t cutoff = at("2026-12-14T10:00:00.000Z");
  // Both lines are expired, the second by being exactly at the cutoff, so the file is deleted and
  // not left empty.
  write_file(file("2026-12-14.jsonl"), line_at(cutoff - 1) + line_at(cutoff));
  clock.set("2026-12-15T10:00:00.000Z");
  EXPECT_EQ(open(1)->used(), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"node-id"}));

  write_file(file("2026-12-14.jsonl"), line_at(cutoff + 1));
  // A rewrite through a new file would change the inode and one in place would change the
  // modification time. The pause before the sweep makes sure that a write would get a visibly
  // different time.
  struct stat before {};
  ASSERT_EQ(::stat(file("2026-12-14.jsonl").c_str(), &before), 0);
  ::usleep(20'000);
  EXPECT_EQ(open(1)->used(), line_at(cutoff + 1).size());
  struct stat after {};
  ASSERT_EQ(::stat(file("2026-12-14.jsonl").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(PruneTest, LeftoverTemporaryFilesGoAndForeignFilesStay) {
  // Mixed case on purpose: a temporary file's name is a date, 32 hex digits of either case and
  // .tmp. Such files go whatever their date, while the name with 31 digits is foreign and stays.
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  write_file(file("2019-01-01." + hex32 + ".tmp"), "x");
  write_file(file("2026-12-15." + hex32 + ".tmp"), "x");
  write_file(file("2026-12-15." + hex32.substr(1) + ".tmp"), "31 digits");
  write_file(file("2026-12-15.json"), "{}");
  write_file(file("notes.txt"), "hello");
  write_file(file("2026-12-15.jsonl.bak"), "old");
  EXPECT_EQ(open()->used(), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"2026-12-15." + hex32.substr(1) + ".tmp", "2026-12-15.json",
                                               "2026-12-15.jsonl.bak", "node-id", "notes.txt"}));
}

TEST_F(PruneTest, ADayFileThatIsNotARegularFileFailsTheSweep) {
  ASSERT_EQ(::mkdir(file("2026-12-15.jsonl").c_str(), 0700), 0);
  EXPECT_EQ(AuditJournal::open(dir_path(), 365, 1000, clock.clock()).error().chain(),
            "Audit journal must be a regular file");
  ASSERT_EQ(::rmdir(file("2026-12-15.jsonl").c_str()), 0);
  // A link is refused as well as a directory. The directory had to be removed first, since
  // symlink() fails on an existing name.
  ASSERT_EQ(::symlink("/dev/null", file("2026-12-15.jsonl").c_str()), 0);
  EXPECT_EQ(AuditJournal::open(dir_path(), 365, 1000, clock.clock()).error().chain(),
            "Audit journal must be a regular file");
}

// Records written around midnight with the journal's own clock, swept a day
// later: the cutoff falls between the two days' last and first records.
TEST_F(PruneTest, RetentionAroundMidnight) {
  clock.set("2026-12-14T23:59:59.998Z");
  auto journal = open(1);
  // Beginning a session writes a record of its own, so the first day holds records at .998 and
  // .999 and the second day at .000 and .001.
  auto session = *AuditJournal::begin_session(journal, client());
  clock.set("2026-12-14T23:59:59.999Z");
  ASSERT_TRUE(session->heartbeat().ok());
  clock.set("2026-12-15T00:00:00.000Z");
  ASSERT_TRUE(session->heartbeat().ok());
  clock.set("2026-12-15T00:00:00.001Z");
  ASSERT_TRUE(session->heartbeat().ok());
  // Copies taken before the sweeps, to compare the surviving bytes with.
  const std::string first_day = day("2026-12-14");
  const std::string second_day = day("2026-12-15");

  clock.set("2026-12-15T23:59:59.997Z");  // cutoff on the first day, before both of its records
  ASSERT_TRUE(journal->prune().ok());
  EXPECT_EQ(day("2026-12-14"), first_day);
  // One day back is 23:59:59.999 on the 14th. The records at .998 and .999 are both at or before
  // it, so the whole file goes.
  clock.set("2026-12-15T23:59:59.999Z");  // cutoff equal to the first day's second record
  ASSERT_TRUE(journal->prune().ok());
  EXPECT_FALSE(std::filesystem::exists(file("2026-12-14.jsonl")));
  EXPECT_EQ(journal->used(), second_day.size());
  clock.set("2026-12-16T00:00:00.000Z");  // cutoff on the second day: its first record goes
  ASSERT_TRUE(journal->prune().ok());
  // The record at 00:00:00.000 equals the cutoff and is cut off up to its newline; the one a
  // millisecond later remains.
  EXPECT_EQ(day("2026-12-15"), second_day.substr(second_day.find('\n') + 1));
  EXPECT_EQ(journal->used(), day("2026-12-15").size());
  EXPECT_EQ(names(), (std::vector<std::string>{"2026-12-15.jsonl", "node-id"}));
  // The journal goes on writing after its sweeps, into the new day.
  clock.set("2026-12-16T00:00:00.005Z");
  ASSERT_TRUE(session->end("closed").ok());
  EXPECT_EQ(journal->used(), day("2026-12-15").size() + day("2026-12-16").size());
}

TEST_F(PruneTest, ALargeCutoffDayIsRewrittenExactly) {
  const int64_t cutoff = at("2026-12-14T10:00:00.000Z");
  std::string original;
  std::string expected;
  for (int i = 0; i < 20000; ++i) {
    // Old and young records interleave; young ones carry a long field.
    bool old = i % 3 == 0;
    std::string line = line_at(old ? cutoff - i : cutoff + i, ",\"pad\":\"" + std::string(i % 200, 'p') + "\"");
    original += line;
    if (!old) expected += line;
  }
  // Without a unix_ms this line can't expire, and it must come out without a newline gained.
  original += "{\"no newline\":true}";
  expected += "{\"no newline\":true}";
  write_file(file("2026-12-14.jsonl"), original);
  clock.set("2026-12-15T10:00:00.000Z");
  auto journal = open(1);
  EXPECT_EQ(day("2026-12-14"), expected);
  EXPECT_EQ(journal->used(), expected.size());
  EXPECT_EQ(names(), (std::vector<std::string>{"2026-12-14.jsonl", "node-id"}));
  struct stat st {};
  ASSERT_EQ(::stat(file("2026-12-14.jsonl").c_str(), &st), 0);
  // The test wrote the original with the default mode, so 0600 is the rewritten file's own.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PruneTest, TheRetentionTaskSweepsUntilASweepFails) {
  const int64_t cutoff = at("2026-12-14T10:00:00.000Z");
  clock.set("2026-12-15T09:00:00.000Z");
  auto journal = open(1);
  // Written after the journal was opened, so the opening sweep can't have removed the expired
  // line. Only the task started below can.
  write_file(file("2026-12-14.jsonl"), line_at(cutoff) + line_at(cutoff + 1));
  clock.set("2026-12-15T10:00:00.000Z");
  testing::RetentionRun run(journal);
  ASSERT_TRUE(run.wait_for([&] { return day("2026-12-14") == line_at(cutoff + 1); }));
  // A sweep that succeeds leaves the failure token alone.
  EXPECT_FALSE(journal->failure_token().is_cancelled());
  // A directory under a day file's name makes the next sweep fail, which must cancel the token and
  // end the task.
  ASSERT_EQ(::mkdir(file("2026-12-16.jsonl").c_str(), 0700), 0);
  ASSERT_TRUE(run.wait_for([&] { return journal->failure_token().is_cancelled(); }));
  EXPECT_TRUE(run.ended());
}

// A stop is not a failed sweep: it ends the task at once, the sweep finishes
// on its own thread, and the sessions that wind down after the stop still
// record their ends.
TEST_F(PruneTest, AStopDuringASweepLeavesTheJournalRecording) {
  test_support::CapturedLog log("zandro_engine=info");
  testing::HeldDisk disk;
  auto journal = open(365, default_max_bytes, disk.sync());
  auto session = *AuditJournal::begin_session(journal, client());
  auto flow = session->start_flow("TCP", endpoint("10.155.3.4", 40000), endpoint("93.184.216.34", 443)).value();
  testing::RetentionRun run(journal);
  // Held only after the session and flow have written their records, because those writes sync
  // through the same disk and would block here. The guard is declared after the run, so it is
  // destroyed first and lets the sweep go even if an assertion returns early.
  auto held = disk.hold();
  // The next sweep waits at its sync with the journal's lock taken.
  ASSERT_TRUE(disk.wait_until_holding());
  run.stop();
  // Checked while the disk is still held: the task ends without waiting for its sweep.
  EXPECT_TRUE(run.ended());
  EXPECT_FALSE(journal->failure_token().is_cancelled());

  // Released by hand, since the records written next need the lock that the held sweep keeps.
  disk.release();
  { auto dropped = std::move(flow); }
  ASSERT_TRUE(session->end("canceled").ok());
  std::string text = day("2026-12-15");
  EXPECT_NE(text.find(R"("event":"flow_end")"), std::string::npos) << text;
  // The flow was dropped without finish(), and its destructor recorded this outcome.
  EXPECT_NE(text.find(R"("outcome":"interrupted")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("event":"session_end")"), std::string::npos) << text;
  EXPECT_EQ(log.lines_with("ERROR"), std::vector<std::string>{});
}

}  // namespace
}  // namespace zandro::audit
