#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "apps/fake_nft.h"
#include "apps/nft.h"
#include "async/runtime.h"

namespace zandro::apps {
namespace {

using namespace std::chrono_literals;
using testing::FakeNft;
using testing::TempDir;

class RunNft : public ::testing::Test {
 protected:
  Result<std::string> run(const FakeNft& nft, std::vector<std::string> arguments,
                          std::optional<std::string> input = std::nullopt,
                          std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return runtime.block_on(run_nft(std::move(arguments), std::move(input), nft.system(limit)));
  }

  async::Runtime runtime;
};

TEST_F(RunNft, PassesArgumentsAndInputAndReturnsTheOutput) {
  FakeNft nft(R"(printf '%s\n' "$@" > "$D/arguments"; cat > "$D/input"; echo listed)");
  std::string script = "add table ip t\n" + std::string(100000, '#') + "\n";
  auto output = run(nft, {"-f", "-"}, script);
  ASSERT_TRUE(output.ok()) << output.error().chain();
  EXPECT_EQ(*output, "listed\n");
  EXPECT_EQ(nft.dir.read("arguments"), "-f\n-\n");
  EXPECT_EQ(nft.dir.read("input"), script);
}

TEST_F(RunNft, WithoutInputStandardInputIsEmpty) {
  FakeNft nft(R"(wc -c)");
  auto output = run(nft, {});
  ASSERT_TRUE(output.ok()) << output.error().chain();
  EXPECT_EQ(*output, "0\n");
}

TEST_F(RunNft, SetsTheCLocaleOnTopOfTheInheritedEnvironment) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("ZANDRO_INHERITED", "kept", 1);
  FakeNft nft(R"(printf '%s|%s' "$LC_ALL" "$ZANDRO_INHERITED")");
  auto output = run(nft, {});
  ::unsetenv("LC_ALL");
  ::unsetenv("ZANDRO_INHERITED");
  ASSERT_TRUE(output.ok()) << output.error().chain();
  EXPECT_EQ(*output, "C|kept");
}

TEST_F(RunNft, AnUnsuccessfulExitReportsTheErrorStreamAsItWas) {
  struct Case {
    const char* name;
    const char* body;
    std::string message;
  };
  const Case cases[] = {
      {"non-zero exit", R"(printf 'Error: bad \377 token\n' >&2; echo ignored; exit 1)",
       "Could not configure app routing: Error: bad \xEF\xBF\xBD token\n"},
      {"killed by a signal", R"(printf 'partial' >&2; kill -9 $$)", "Could not configure app routing: partial"},
  };
  for (const auto& c : cases) {
    FakeNft nft(c.body);
    auto output = run(nft, {});
    ASSERT_FALSE(output.ok()) << c.name;
    EXPECT_EQ(output.error().chain(), c.message) << c.name;
  }
}

TEST_F(RunNft, LargeOutputOnBothStreamsDoesNotStallTheChild) {
  FakeNft nft(R"(head -c 1048576 /dev/zero | tr '\0' e >&2; head -c 1048576 /dev/zero | tr '\0' o)");
  auto output = run(nft, {});
  ASSERT_TRUE(output.ok()) << output.error().chain();
  EXPECT_EQ(*output, std::string(1048576, 'o'));
}

TEST_F(RunNft, AChildThatOverrunsIsKilledAndReaped) {
  FakeNft nft(R"(echo $$ > "$D/pid"; exec sleep 60)");
  auto output = run(nft, {"-f", "-"}, "flush ruleset\n", 300ms);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error().chain(), "nftables did not respond in time");
  pid_t pid = std::atoi(nft.dir.read("pid").c_str());
  ASSERT_GT(pid, 0);
  // Not even a zombie is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(RunNft, AMissingProgramIsReportedAsMissingNftables) {
  TempDir dir;
  dir.write("not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string cause;
  };
  const Case cases[] = {
      {dir / "absent", "No such file or directory"},
      {dir / "not-executable", "Permission denied"},
      {"zandro-no-such-program", "No such file or directory"},
  };
  for (const auto& c : cases) {
    System system;
    system.nft_program = c.program;
    auto output = runtime.block_on(run_nft({"--version"}, std::nullopt, system));
    ASSERT_FALSE(output.ok()) << c.program;
    EXPECT_EQ(output.error().chain(), "App routing requires nftables (the nft command): " + c.cause) << c.program;
  }
}

TEST_F(RunNft, TheCallersSearchPathIsNotConsulted) {
  FakeNft impostor(R"(touch "$D/ran")");
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", impostor.dir.path().c_str(), 1);
  auto output = runtime.block_on(run_nft({"--version"}, std::nullopt, System{}));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(impostor.dir.exists("ran"));
  (void)output;  // succeeds where the system has nft, fails where it has none
}

TEST_F(RunNft, TheChildGetsNoStrayDescriptorsAndDefaultSigpipe) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  int stray = ::dup2(::open("/dev/null", O_RDONLY), 200);
  FakeNft nft(R"([ -e /proc/$$/fd/200 ] && echo "descriptor 200 leaked"
ignored=$(sed -n 's/^SigIgn:\t//p' /proc/$$/status)
[ $(( 0x$ignored & 0x1000 )) -ne 0 ] && echo "SIGPIPE ignored"
echo checked)");
  auto output = run(nft, {});
  ::close(stray);
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(output.ok()) << output.error().chain();
  EXPECT_EQ(*output, "checked\n");
}

TEST_F(RunNft, AChildThatStopsReadingCannotKillTheCaller) {
  // SIGPIPE at its default would end this test program.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  FakeNft nft("exit 0\n");
  auto output = run(nft, {"-f", "-"}, std::string(4 << 20, '#'));
  std::signal(SIGPIPE, previous);
  if (!output.ok()) {
    EXPECT_EQ(output.error().chain(), "Broken pipe");
  }
}

}  // namespace
}  // namespace zandro::apps
