// Against the real `nft` in a private network namespace; needs root.

#include <gtest/gtest.h>

#include "apps/fake_nft.h"
#include "apps/nft.h"
#include "async/runtime.h"
#include "support/network_namespace.h"

namespace zandro::apps {
namespace {

using zandro::testing::NetworkNamespace;

class NftablesInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    if (!std::filesystem::exists("/usr/sbin/nft")) GTEST_SKIP() << "needs nftables";
    ns.emplace();
    runtime.emplace();
  }

  static void create_table(const std::string& family, const std::string& comment) {
    NetworkNamespace::shell("nft 'add table " + family + " zandro_apps { comment \"" + comment + "\"; }'");
  }
  static bool table_listed() {
    return NetworkNamespace::shell("nft list tables").find("zandro_apps") != std::string::npos;
  }

  std::optional<NetworkNamespace> ns;
  std::optional<async::Runtime> runtime;
};

TEST_F(NftablesInNamespace, TellsOurTableFromOthers) {
  auto state = runtime->block_on(table_state());
  ASSERT_TRUE(state.ok()) << state.error().chain();
  EXPECT_EQ(*state, TableState::absent);

  create_table("inet", std::string(table_comment));
  state = runtime->block_on(table_state());
  ASSERT_TRUE(state.ok()) << state.error().chain();
  EXPECT_EQ(*state, TableState::absent);

  create_table("ip", std::string(table_comment));
  state = runtime->block_on(table_state());
  ASSERT_TRUE(state.ok()) << state.error().chain();
  EXPECT_EQ(*state, TableState::ours);

  NetworkNamespace::shell("nft delete table ip zandro_apps && nft add table ip zandro_apps");
  state = runtime->block_on(table_state());
  ASSERT_TRUE(state.ok()) << state.error().chain();
  EXPECT_EQ(*state, TableState::foreign);
}

TEST_F(NftablesInNamespace, StartupCleanupDeletesOurTableOnly) {
  create_table("ip", std::string(table_comment));
  ASSERT_TRUE(runtime->block_on(cleanup_stale()).ok());
  EXPECT_FALSE(table_listed());

  create_table("ip", "firewall rules");
  ASSERT_TRUE(runtime->block_on(cleanup_stale()).ok());
  EXPECT_TRUE(table_listed());
}

TEST_F(NftablesInNamespace, InstallAndRemove) {
  testing::TempDir cgroup;
  cgroup.write("cgroup.controllers", "");
  System system;
  system.cgroup_root = cgroup.path();
  auto context = std::make_shared<AppRoutingContext>();

  auto installed = runtime->block_on(install(context, 1000, "zandro0", system));
  ASSERT_TRUE(installed.ok()) << installed.error().chain();
  std::string table = NetworkNamespace::shell("nft list table ip zandro_apps");
  EXPECT_NE(table.find("comment \"zandro app routing v1\""), std::string::npos) << table;
  EXPECT_NE(table.find("oifname \"zandro0\" meta mark 0x7a610001 masquerade"), std::string::npos) << table;

  auto again = runtime->block_on(install(std::make_shared<AppRoutingContext>(), 1000, "zandro0", system));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().chain(), "Application routing has not been cleaned up");

  auto removed = runtime->block_on(remove(context, system));
  ASSERT_TRUE(removed.ok()) << removed.error().chain();
  EXPECT_FALSE(table_listed());
}

}  // namespace
}  // namespace zandro::apps
