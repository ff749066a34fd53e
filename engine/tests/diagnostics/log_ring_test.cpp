#include "diagnostics/log_ring.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "json/write.h"

namespace zandro::diagnostics {
namespace {

const std::string replacement = "\xEF\xBF\xBD";
const std::string euro_sign = "\xE2\x82\xAC";

std::string repeat(const std::string& s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Bytes that differ from their neighbours, so a misplaced copy shows.
std::string counting_text(size_t size, size_t offset = 0) {
  std::string out(size, ' ');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (offset + i) % 23);
  return out;
}

size_t json_size(const std::string& text) {
  std::string out;
  json::write_string(out, text);
  return out.size();
}

TEST(LogRing, EmptyBeforeAnyWrite) {
  LogRing ring;
  EXPECT_EQ(ring.snapshot(), "");
  ring.append("");
  EXPECT_EQ(ring.snapshot(), "");
}

TEST(LogRing, KeepsTheLastBytesWrittenAcrossWrapArounds) {
  const std::vector<size_t> sizes[] = {
      {10},
      {8192},
      {8193},
      {10000},
      {5000, 10000},
      {1, 8191, 1},
      {3000, 3000, 3000, 3000},
      {8191, 2, 8190, 5, 0, 7},
      {100, 8192, 100},
  };
  for (const auto& writes : sizes) {
    SCOPED_TRACE(testing::PrintToString(writes));
    LogRing ring;
    std::string all;
    for (size_t size : writes) {
      std::string chunk = counting_text(size, all.size() * 7);
      ring.append(chunk);
      all += chunk;
    }
    EXPECT_EQ(ring.snapshot(), all.substr(all.size() - std::min(all.size(), log_ring_capacity)));
  }
}

TEST(LogRing, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xE2\x82"
       "b",
       "a" + replacement + "b"},
      {"\xF0\x9F\x98\xFF", replacement + replacement},
      {"\xC0\xAF", replacement + replacement},
      {"\xED\xA0\x80", replacement + replacement + replacement},
      {"ok \xF0\x9F\x98\x80", "ok \xF0\x9F\x98\x80"},
  };
  for (const auto& [bytes, text] : cases) {
    LogRing ring;
    ring.append(bytes);
    EXPECT_EQ(ring.snapshot(), text);
  }
}

TEST(LogRing, CharacterCutAtTheFrontBecomesReplacement) {
  LogRing ring;
  ring.append(repeat(euro_sign, 3000));  // 9000 bytes: the ring starts two bytes into a euro sign
  EXPECT_EQ(ring.snapshot(), replacement + replacement + repeat(euro_sign, 2730));
}

TEST(LogRing, OrdinaryLogOfAFullRingIsReturnedWhole) {
  LogRing ring;
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string line =
        "2026-03-01T09:05:07.000125Z  INFO zandro_engine::daemon: Client connected id=" + std::to_string(i) +
        " peer=\"DE\"\n";
    ring.append(line);
    all += line;
  }
  EXPECT_EQ(ring.snapshot(), all.substr(all.size() - log_ring_capacity));
}

TEST(LogRing, SnapshotHalvesFromTheFrontUntilItsJsonFits) {
  const struct {
    const char* name;
    std::string ring;
    size_t kept;  // bytes at the end of `ring` the snapshot returns
  } cases[] = {
      // Six-byte escapes: 8192 → 4096 → 2048 bytes, JSON 12,290.
      {"control characters", std::string(8192, '\x01'), 2048},
      {"exactly at the bound", std::string(258, 'x') + std::string(7934, '\n'), 8192},
      {"one byte over", std::string(257, 'x') + std::string(7935, '\n'), 4096},
      // The halving point falls inside a euro sign; the cut moves past it.
      {"cut inside a character", std::string(4001, '\x01') + repeat(euro_sign, 1397), 4095},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.ring.size(), log_ring_capacity);
    LogRing ring;
    ring.append(c.ring);
    std::string text = ring.snapshot();
    EXPECT_EQ(text, c.ring.substr(c.ring.size() - c.kept));
    EXPECT_LE(json_size(text), snapshot_json_limit);
  }
  EXPECT_EQ(json_size(std::string(258, 'x') + std::string(7934, '\n')), snapshot_json_limit);
  EXPECT_EQ(json_size(std::string(2048, '\x01')), 12290u);
}

// Fails the first allocation, as memory running out would.
class FailOnceMemory : public std::pmr::memory_resource {
  bool failed_ = false;

  void* do_allocate(size_t bytes, size_t alignment) override {
    if (!failed_) {
      failed_ = true;
      throw std::bad_alloc();
    }
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* p, size_t bytes, size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

TEST(LogRing, FailureWhileHoldingTheLockBreaksItForGood) {
  FailOnceMemory memory;
  LogRing ring(&memory);
  EXPECT_THROW(ring.append("first line\n"), std::bad_alloc);
  EXPECT_EQ(ring.snapshot(), log_unavailable);
  // Memory is available again, but the ring stays out of use.
  ring.append("second line\n");
  EXPECT_EQ(ring.snapshot(), log_unavailable);
}

TEST(LogRing, ConcurrentWritesStayWhole) {
  LogRing ring;
  std::vector<std::thread> writers;
  for (char id = 'a'; id < 'e'; ++id) {
    writers.emplace_back([&ring, id] {
      for (int i = 0; i < 2000; ++i) ring.append(std::string(31, id) + "\n");  // 32 bytes, a divisor of the size
    });
  }
  for (auto& w : writers) w.join();
  std::string text = ring.snapshot();
  ASSERT_EQ(text.size(), log_ring_capacity);
  for (size_t at = 0; at < text.size(); at += 32) {
    EXPECT_EQ(text.substr(at, 32), std::string(31, text[at]) + "\n") << "at " << at;
  }
}

// Points standard error elsewhere for one test and restores it afterwards.
class LogWriterTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_stderr_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr_, 0);
    ASSERT_EQ(pipe(pipe_), 0);
  }
  void TearDown() override {
    dup2(saved_stderr_, STDERR_FILENO);
    close(saved_stderr_);
    for (int fd : pipe_) {
      if (fd >= 0) close(fd);
    }
  }
  void stderr_to_pipe() { dup2(pipe_[1], STDERR_FILENO); }
  std::string read_pipe() {
    close(pipe_[1]);
    pipe_[1] = -1;
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0;) text.append(buf, n);
    return text;
  }

  int saved_stderr_ = -1;
  int pipe_[2] = {-1, -1};
};

TEST_F(LogWriterTest, WritesTheWholeLineToTheRingAndStandardError) {
  const std::string line = "2026-03-01T09:05:07.000125Z  INFO zandro_engine::test: writer-marker-91ab\n";
  stderr_to_pipe();
  Result<size_t> written = LogWriter().write(line);
  dup2(saved_stderr_, STDERR_FILENO);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, line.size());
  EXPECT_EQ(read_pipe(), line);
  EXPECT_TRUE(snapshot().ends_with(line));
}

TEST_F(LogWriterTest, ClosedStandardErrorCountsAsWritten) {
  const std::string line = "closed-stderr-marker-91ab\n";
  close(STDERR_FILENO);
  Result<size_t> written = LogWriter().write(line);
  dup2(saved_stderr_, STDERR_FILENO);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, line.size());
  EXPECT_TRUE(snapshot().ends_with(line));
}

TEST_F(LogWriterTest, FailingStandardErrorIsReportedAfterTheRingHasTheLine) {
  const std::string line = "broken-pipe-marker-91ab\n";
  std::signal(SIGPIPE, SIG_IGN);
  close(pipe_[0]);
  pipe_[0] = -1;
  stderr_to_pipe();
  Result<size_t> written = LogWriter().write(line);
  dup2(saved_stderr_, STDERR_FILENO);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().os_code(), EPIPE);
  EXPECT_TRUE(snapshot().ends_with(line));
}

}  // namespace
}  // namespace zandro::diagnostics
