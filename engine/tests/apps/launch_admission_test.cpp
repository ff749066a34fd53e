#include "apps/launch_admission.h"

#include <gtest/gtest.h>

#include "apps/fake_nft.h"
#include "apps/nft.h"
#include "async/runtime.h"

namespace zandro::apps {
namespace {

const std::string slice = "user.slice/user-1000.slice/user@1000.service/rirurived.slice";

TEST(LauncherCgroup, OnlyALauncherScopeDirectlyInTheSliceIsAdmitted) {
  struct Case {
    std::string file;
    std::optional<std::string> refusal;
  };
  const std::string scope_line = "0::/" + slice + "/zandro-app-4242-17.scope";
  const std::string outside = "Run apps with the Zandro application launcher";
  const std::string bad_scope = "Invalid application scope";
  const std::string no_v2 = "Application routing requires cgroup v2";
  const Case cases[] = {
      {scope_line + "\n", std::nullopt},
      {scope_line, std::nullopt},
      {"12:pids:/user.slice\n1:name=systemd:/user.slice\n" + scope_line + "\n", std::nullopt},
      {scope_line + "\r\n", std::nullopt},
      {scope_line + "\r", std::nullopt},
      {"0::\n" + scope_line + "\n", std::nullopt},  // too short to be the version 2 line
      {scope_line + "\r\r\n", bad_scope},
      {scope_line + " \n", bad_scope},
      {"0::/" + slice + "/app.scope\n", bad_scope},
      {scope_line + "/sub\n", bad_scope},
      {"0::/" + slice + "/zandro-app-4242-17.service\n", bad_scope},
      {"0::/" + slice + "/\n", bad_scope},
      {"0::/" + slice + "\n", outside},
      {"0::/" + slice + "x/zandro-app-4242-17.scope\n", outside},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", outside},
      {"0::/user.slice/user-1001.slice/user@1001.service/rirurived.slice/zandro-app-1-2.scope\n", outside},
      {"0::/\n", outside},
      {"0::/user.slice/user-1000.slice/session-2.scope\n" + scope_line + "\n", outside},  // the first one counts
      {"12:pids:/" + slice + "/zandro-app-4242-17.scope\n1:name=systemd:/\n", no_v2},
      {"", no_v2},
      {" 0::/" + slice + "/zandro-app-4242-17.scope\n", no_v2},
  };
  for (const auto& c : cases) {
    auto admitted = check_launcher_cgroup(c.file, slice);
    if (!c.refusal) {
      EXPECT_TRUE(admitted.ok()) << c.file << ": " << admitted.error().chain();
    } else {
      ASSERT_FALSE(admitted.ok()) << c.file;
      EXPECT_EQ(admitted.error().chain(), *c.refusal) << c.file;
    }
  }
}

class PrepareLaunch : public ::testing::Test {
 protected:
  PrepareLaunch() {
    nft.set_table(TableState::ours);
    nft.dir.write("proc/4242/cgroup", "0::/" + slice + "/zandro-app-4242-17.scope\n");
    nft.dir.write("proc/4343/cgroup", "0::/user.slice/user-1000.slice/session-2.scope\n");
  }

  Result<void> prepare(std::optional<ipc::PeerCredentials> launcher, bool recorded = true) {
    auto context = std::make_shared<AppRoutingContext>();
    return runtime.block_on([](std::shared_ptr<AppRoutingContext> context, bool recorded,
                               std::optional<ipc::PeerCredentials> launcher, System system) -> Task<Result<void>> {
      if (recorded) *co_await context->lock() = slice;
      // Named: g++ 12 destroys a braced temporary inside a co_await twice.
      apps::AppRouting app_routing{context, 1000};
      auto prepared = co_await prepare_launch(launcher, app_routing, system);
      co_return prepared;
    }(context, recorded, launcher, nft.system()));
  }

  async::Runtime runtime;
  testing::ScriptedNft nft;
};

TEST_F(PrepareLaunch, AnAdmittedLauncherGetsTheMarkingRuleRefreshed) {
  auto prepared = prepare(ipc::PeerCredentials{1000, 4242});
  ASSERT_TRUE(prepared.ok()) << prepared.error().chain();
  EXPECT_EQ(nft.scripts(), "flush chain ip zandro_apps output\n" + cgroup_mark_rule(slice) + "\n");
}

TEST_F(PrepareLaunch, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::optional<ipc::PeerCredentials> launcher;
    bool recorded;
    std::string message;
  };
  const std::string not_the_user = "Only the user who connected this VPN can launch apps through it";
  const Case cases[] = {
      {"no credentials", std::nullopt, true, not_the_user},
      {"no user id", ipc::PeerCredentials{std::nullopt, 4242}, true, not_the_user},
      // Refused before its cgroup is read: process 99 has no cgroup file here.
      {"another user", ipc::PeerCredentials{1001, 99}, true, not_the_user},
      {"no process id", ipc::PeerCredentials{1000, std::nullopt}, true, "Cannot identify the application launcher"},
      {"nothing installed", ipc::PeerCredentials{1000, 4242}, false,
       "Connect the VPN in application mode before launching an app"},
      {"process gone", ipc::PeerCredentials{1000, 99}, true, "No such file or directory"},
      {"outside the slice", ipc::PeerCredentials{1000, 4343}, true, "Run apps with the Zandro application launcher"},
  };
  for (const auto& c : cases) {
    auto prepared = prepare(c.launcher, c.recorded);
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.error().chain(), c.message) << c.name;
    EXPECT_TRUE(nft.calls().empty()) << c.name;
  }
}

TEST_F(PrepareLaunch, ARefreshFailureIsReturned) {
  nft.set_table(TableState::absent);
  auto prepared = prepare(ipc::PeerCredentials{1000, 4242});
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().chain(), "Application routing is unavailable");
}

}  // namespace
}  // namespace zandro::apps
