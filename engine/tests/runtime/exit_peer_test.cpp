// A whole exit-peer run: its journal comes from the environment, and nothing
// it started is left running when it returns.

#include "runtime/exit_peer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "runtime/exit_peer_fixture.h"
#include "support/captured_log.h"

namespace zandro::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Broker;
using testing::client_reply;

// Runs exit_peer_run from start to finish against a scripted Broker, with its journal directory
// taken from ZANDRO_AUDIT_DIR. journal_dir() has to be called before the run starts, because it
// sets that variable for the whole process; the destructor unsets it so that later tests do not
// inherit it. One test expects a refusal before the broker is asked for an agent, the other
// cancels a run with two open sessions and reads the journal afterwards.
class ExitPeerRunTest : public ::testing::Test {
 protected:
  ~ExitPeerRunTest() override { ::unsetenv("ZANDRO_AUDIT_DIR"); }

  // The journal's directory, made with `mode` (the umask left out).
  std::string journal_dir(mode_t mode) {
    std::string path = dir.file("journal");
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
    // mkdir drops the bits named in the umask: under 077, 0750 would become 0700, the mode the run
    // accepts. chmod sets the mode exactly.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    ::setenv("ZANDRO_AUDIT_DIR", path.c_str(), 1);
    return path;
  }

  api::EngineConfig config(const Broker& broker) {
    api::EngineConfig c;
    c.mode = api::Mode::server;
    c.mtu = 1350;
    c.apiUrl = broker.url();
    return c;
  }

  testutil::TempDir dir;
  async::Runtime runtime;
};

TEST_F(ExitPeerRunTest, JournalOthersCanReadEndsTheRunBeforeAnyOffer) {
  journal_dir(0750);
  Broker broker;
  SessionParams params{config(broker), StatusSender(api::Status::stopped()), {}, std::nullopt, false};
  api::Api api = broker.api();
  auto ran = runtime.block_on(exit_peer_run(SessionContext{params, api, std::make_shared<TrafficCounters>()}));
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error().chain(), "Audit directory must not be accessible by other users (chmod 700)");
  EXPECT_EQ(params.status.get().phase, "stopped");
  EXPECT_EQ(broker.agents(), 0u);
}

TEST_F(ExitPeerRunTest, CancelledRunEndsEverySessionBeforeItReturns) {
  test_support::CapturedLog log("zandro_engine=info");
  std::string journal = journal_dir(0700);
  // Both clients negotiate until their sessions are stopped.
  Broker broker({client_reply("10.155.3.4", testing::waiting_description, "u-1"),
                 client_reply("10.155.3.5", testing::waiting_description, "u-2")});
  SessionParams params{config(broker), StatusSender(api::Status::stopped()), {}, std::nullopt, false};
  api::Api api = broker.api();
  auto run = async::spawn(exit_peer_run(SessionContext{params, api, std::make_shared<TrafficCounters>()}));
  // Cancelling earlier could catch the run with fewer than two sessions and leave the journal
  // short of the expected records.
  testing::wait_for_status(runtime, params.status,
                           [](const api::Status& s) { return s.phase == "listening" && s.peers == 2; });
  params.cancel.cancel();
  auto ran = runtime.block_on(async::with_timeout(1min, run.join()));
  ASSERT_TRUE(ran.ok()) << ran.error().chain();
  EXPECT_TRUE(ran->ok()) << ran->error().chain();

  // Read right after the join, without polling, so both session_end records must be written before
  // exit_peer_run returns.
  std::vector<std::string> events = testing::journal_events(journal);
  // The two sessions may end in either order, so the names are compared sorted.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"session_end:canceled", "session_end:canceled", "session_start",
                                              "session_start"}));
  EXPECT_EQ(log.lines_with("Peer session ended").size(), 2u);
}

}  // namespace
}  // namespace zandro::runtime
