#include "main/stdin_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "async/runtime.h"
#include "async/timeout.h"

namespace zandro::main {
namespace {

// A pipe standing in for standard input.
class InputPipe {
 public:
  InputPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  InputPipe(const InputPipe&) = delete;
  InputPipe& operator=(const InputPipe&) = delete;
  ~InputPipe() {
    ::close(fds_[0]);
    close_writer();
  }

  int reader() const { return fds_[0]; }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

struct Failure {
  std::string message;
};
using Read = std::variant<std::string, Failure>;

Task<std::vector<Read>> read_lines(StdinReader& reader, size_t count) {
  std::vector<Read> reads;
  for (size_t i = 0; i < count; ++i) {
    auto line = co_await reader.read_line();
    if (line) {
      reads.emplace_back(std::move(line).value());
    } else {
      reads.emplace_back(Failure{line.error().message()});
    }
  }
  co_return reads;
}

bool operator==(const Failure& a, const Failure& b) {
  return a.message == b.message;
}

void PrintTo(const Failure& f, std::ostream* os) {
  *os << "failure: " << f.message;
}

TEST(StdinReader, ReadsLinesWithinItsLimit) {
  // With its line feed, one byte short of the limit.
  const std::string long_line = std::string(StdinReader::limit - 2, 'x');
  const struct {
    const char* name;
    std::string input;
    std::vector<Read> reads;
  } cases[] = {
      {"lines from one write", "one\ntwo\n", {"one\n", "two\n", ""}},
      {"end of input within a line", "one\ntw", {"one\n", "tw", ""}},
      {"nothing at all", "", {"", ""}},
      // Only one byte of the limit is left after the first line.
      {"limit reached within a line", long_line + "\nabc\n", {long_line + "\n", "a", ""}},
      {"bytes that are not UTF-8", "caf\xe9\nok\n", {Failure{"Standard input is not valid UTF-8"}, "ok\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime runtime;
    InputPipe input;
    input.write(c.input);
    input.close_writer();
    StdinReader reader(input.reader());
    EXPECT_EQ(runtime.block_on(read_lines(reader, c.reads.size())), c.reads);
  }
}

TEST(StdinReader, LimitHoldsWhileInputStaysOpen) {
  async::Runtime runtime;
  InputPipe input;
  input.write(std::string(StdinReader::limit, 'x'));
  StdinReader reader(input.reader());
  auto reads = runtime.block_on(read_lines(reader, 2));
  EXPECT_EQ(reads, (std::vector<Read>{std::string(StdinReader::limit, 'x'), ""}));
}

TEST(StdinReader, AbandonedReadDoesNotHoldTheRuntime) {
  InputPipe input;
  {
    async::Runtime runtime;
    StdinReader reader(input.reader());
    auto outcome = runtime.block_on(async::with_timeout(std::chrono::milliseconds(10), reader.read_line()));
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is(ErrorKind::timed_out));
    // Shutting the runtime down waits for its blocking pool, which would hang
    // here if the read were still blocked on the pipe.
  }
  // Nothing was taken from the pipe by the abandoned read.
  input.write("later\n");
  async::Runtime runtime;
  StdinReader reader(input.reader());
  EXPECT_EQ(runtime.block_on(read_lines(reader, 1)), std::vector<Read>{"later\n"});
}

}  // namespace
}  // namespace zandro::main
