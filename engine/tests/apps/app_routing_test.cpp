#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "apps/fake_nft.h"
#include "apps/nft.h"
#include "async/runtime.h"
#include "json/parse.h"

namespace zandro::apps {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedNft;

const std::string slice_1000 = "user.slice/user-1000.slice/user@1000.service/rirurived.slice";
const std::string mark_rule_1000 =
    "add rule ip zandro_apps output socket cgroupv2 level 4 \"" + slice_1000 + "\" counter meta mark set 2053177345";
const std::string delete_script = "delete table ip zandro_apps\n";

TEST(AppRoutingNames, SlicePathAndMarkingRule) {
  EXPECT_EQ(slice_path(1000), slice_1000);
  EXPECT_EQ(slice_path(0), "user.slice/user-0.slice/user@0.service/rirurived.slice");
  EXPECT_EQ(cgroup_mark_rule(slice_1000), mark_rule_1000);
  // The level counts every part between slashes, empty ones too.
  EXPECT_EQ(cgroup_mark_rule("a"),
            "add rule ip zandro_apps output socket cgroupv2 level 1 \"a\" counter meta mark set 2053177345");
  EXPECT_EQ(cgroup_mark_rule("a//b"),
            "add rule ip zandro_apps output socket cgroupv2 level 3 \"a//b\" counter meta mark set 2053177345");
}

TEST(AppRoutingNames, OnlyPlainCgroupNamesMayEnterAScript) {
  const std::pair<std::string, bool> cases[] = {
      {slice_1000, true},
      {"user.slice/user-1000.slice/user@1000.service/app-org.x:y_z.scope", true},
      {"a", true},
      {"", false},
      {"a//b", false},
      {"/a", false},
      {"a/", false},
      {"a/../b", false},
      {"./a", false},
      {"a\" counter meta mark set 1; flush ruleset; add rule ip t c \"x", false},
      {"a\nflush ruleset", false},
      {"a b", false},
      {"a\\b", false},
      {"a;b", false},
      {"caf\xC3\xA9", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(is_safe_cgroup_path(path), safe) << path;
}

TEST(AppRoutingNames, TunnelInterfaceNames) {
  const std::pair<std::string, bool> cases[] = {
      {"zandro0", true},   {"zandro", true},     {"zandro12X", true}, {"zandr0x", false},
      {"zandro-1", false}, {"zandro_1", false},  {"zandr", false},    {"", false},
      {"Zandro0", false},  {"zandro0\"", false}, {"zandro 0", false}, {"xzandro0", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(is_app_tunnel_name(name), valid) << name;
}

class AppRouting : public ::testing::Test {
 protected:
  AppRouting() { nft.dir.write("cgroup/cgroup.controllers", "cpu memory pids\n"); }

  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }
  Result<void> install_for_1000(std::string tun = "zandro0") {
    return run(install(context, 1000, std::move(tun), nft.system()));
  }
  std::optional<std::string> recorded() {
    return run([](std::shared_ptr<AppRoutingContext> context) -> Task<std::optional<std::string>> {
      auto access = co_await context->lock();
      co_return *access;
    }(context));
  }
  void record(std::string slice) {
    run([](std::shared_ptr<AppRoutingContext> context, std::string slice) -> Task<void> {
      auto access = co_await context->lock();
      *access = std::move(slice);
    }(context, std::move(slice)));
  }

  async::Runtime runtime;
  ScriptedNft nft;
  std::shared_ptr<AppRoutingContext> context = std::make_shared<AppRoutingContext>();
};

TEST_F(AppRouting, TableStateReadsTheListings) {
  struct Case {
    const char* name;
    std::string tables;
    std::string table;
    std::variant<TableState, std::string> expected;  // a state, or an error message
    size_t calls;
  };
  const std::string our_table = R"({"table":{"family":"ip","name":"zandro_apps","comment":"zandro app routing v1"}})";
  const Case cases[] = {
      {"no tables", R"({"nftables":[{"metainfo":{}}]})", "", TableState::absent, 1},
      {"an inet table of our name", R"({"nftables":[{"table":{"family":"inet","name":"zandro_apps"}}]})", "",
       TableState::absent, 1},
      {"another ip table", R"({"nftables":[{"table":{"family":"ip","name":"filter"}}]})", "", TableState::absent, 1},
      {"a table without a family", R"({"nftables":[{"table":{"name":"zandro_apps"}}]})", "", TableState::absent, 1},
      {"ours", R"({"nftables":[{"table":{"family":"ip","name":"zandro_apps"}}]})",
       R"({"nftables":[{"metainfo":{}},)" + our_table + "]}", TableState::ours, 2},
      {"another comment", R"({"nftables":[{"table":{"family":"ip","name":"zandro_apps"}}]})",
       R"({"nftables":[{"table":{"family":"ip","name":"zandro_apps","comment":"firewall"}}]})", TableState::foreign, 2},
      {"extra members are ignored", R"({"x":1,"nftables":[1,"two",{"table":{"family":"ip","name":"zandro_apps"}}]})",
       R"({"nftables":[null,)" + our_table + "]}", TableState::ours, 2},
      {"no nftables member", R"({"tables":[]})", "", std::string("Invalid nftables response"), 1},
      {"nftables not an array", R"({"nftables":{}})", "", std::string("Invalid nftables response"), 1},
      {"a top-level array", R"([{"nftables":[]}])", "", std::string("Invalid nftables response"), 1},
      {"a table listing without nftables", R"({"nftables":[{"table":{"family":"ip","name":"zandro_apps"}}]})",
       R"({"table":{}})", std::string("Invalid nftables table"), 2},
      {"not JSON", "Error: syntax", "", json::parse("Error: syntax").error().message(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nft.dir.write("tables.json", c.tables);
    nft.dir.write("table.json", c.table);
    nft.dir.write("calls", "");
    auto state = run(table_state(nft.system()));
    if (auto* expected = std::get_if<TableState>(&c.expected)) {
      ASSERT_TRUE(state.ok()) << state.error().chain();
      EXPECT_EQ(*state, *expected);
    } else {
      ASSERT_FALSE(state.ok());
      EXPECT_EQ(state.error().chain(), std::get<std::string>(c.expected));
    }
    EXPECT_EQ(nft.calls().size(), c.calls);
  }
}

TEST_F(AppRouting, AJsonListingWithoutCommentsFallsBackToTheTextListing) {
  nft.set_table(TableState::foreign);
  nft.dir.write("table.txt", "table ip zandro_apps {\n\tcomment \"zandro app routing v1\"\n}\n");
  auto state = run(table_state(nft.system()));
  ASSERT_TRUE(state.ok()) << state.error().chain();
  EXPECT_EQ(*state, TableState::ours);

  // Our comment on a chain does not make the table ours.
  nft.dir.write("table.txt",
                "table ip zandro_apps {\n\tchain output {\n\t\tcomment \"zandro app routing v1\"\n\t}\n}\n");
  state = run(table_state(nft.system()));
  ASSERT_TRUE(state.ok()) << state.error().chain();
  EXPECT_EQ(*state, TableState::foreign);
}

TEST_F(AppRouting, CheckTableOwner) {
  nft.set_table(TableState::absent);
  EXPECT_FALSE(*run(check_table_owner(nft.system())));
  nft.set_table(TableState::ours);
  EXPECT_TRUE(*run(check_table_owner(nft.system())));
  nft.set_table(TableState::foreign, "firewall");
  auto foreign = run(check_table_owner(nft.system()));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().chain(), "The nftables table zandro_apps belongs to another application");
}

TEST_F(AppRouting, InstallCreatesTheTableAndRecordsTheSlice) {
  nft.dir.write("cgroup/" + slice_1000 + "/cgroup.procs", "");
  auto installed = install_for_1000();
  ASSERT_TRUE(installed.ok()) << installed.error().chain();
  EXPECT_EQ(nft.scripts(),
            "create table ip zandro_apps { comment \"zandro app routing v1\"; }\n"
            "add chain ip zandro_apps output { type route hook output priority mangle; policy accept; }\n"
            "add chain ip zandro_apps postrouting { type nat hook postrouting priority srcnat; policy accept; }\n"
            "add rule ip zandro_apps postrouting oifname \"zandro0\" meta mark 2053177345 masquerade\n" +
                mark_rule_1000 + "\n");
  EXPECT_EQ(recorded(), slice_1000);
}

TEST_F(AppRouting, InstallBeforeTheSliceExistsLeavesTheMarkingRuleOut) {
  auto installed = install_for_1000();
  ASSERT_TRUE(installed.ok()) << installed.error().chain();
  EXPECT_TRUE(nft.scripts().ends_with(" masquerade\n\n")) << nft.scripts();
  EXPECT_EQ(recorded(), slice_1000);
}

TEST_F(AppRouting, InstallRefusals) {
  struct Case {
    const char* name;
    std::function<void(const ScriptedNft&)> arrange;
    std::string tun;
    std::string message;
  };
  const Case cases[] = {
      {"no cgroup version 2",
       [](const ScriptedNft& n) { std::filesystem::remove(n.dir / "cgroup/cgroup.controllers"); }, "zandro0",
       "Application routing requires cgroup v2"},
      {"unsuitable interface", [](const ScriptedNft&) {}, "zandro-1", "Invalid application tunnel interface"},
      {"our table left over", [](const ScriptedNft& n) { n.set_table(TableState::ours); }, "zandro0",
       "Application routing has not been cleaned up"},
      {"a foreign table", [](const ScriptedNft& n) { n.set_table(TableState::foreign, "firewall"); }, "zandro0",
       "The nftables table zandro_apps belongs to another application"},
      {"nft refuses the script", [](const ScriptedNft& n) { n.dir.write("refuse", ""); }, "zandro0",
       "Could not configure app routing: Error: refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nft.set_table(TableState::absent);
    nft.dir.write("cgroup/cgroup.controllers", "");
    std::filesystem::remove(nft.dir / "refuse");
    c.arrange(nft);
    auto installed = install_for_1000(c.tun);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().chain(), c.message);
    EXPECT_EQ(recorded(), std::nullopt);
  }
}

TEST_F(AppRouting, InstallWithoutNftRecordsNothing) {
  System system = nft.system();
  system.nft_program = nft.dir / "absent";
  auto installed = run(install(context, 1000, "zandro0", system));
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message(), "App routing requires nftables (the nft command)");
  EXPECT_EQ(recorded(), std::nullopt);
}

TEST_F(AppRouting, InstallingTwiceIsRefusedWithoutRunningNft) {
  record(slice_1000);
  auto installed = install_for_1000();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().chain(), "Application routing is already installed");
  EXPECT_TRUE(nft.calls().empty());
}

TEST_F(AppRouting, RemoveWithNothingRecordedNeverRunsNft) {
  ASSERT_TRUE(run(remove(context, nft.system())).ok());
  EXPECT_TRUE(nft.calls().empty());
}

TEST_F(AppRouting, RemoveDeletesOnlyOurTable) {
  struct Case {
    const char* name;
    TableState table;
    bool refuse;
    std::optional<std::string> message;
    std::string scripts;
  };
  const Case cases[] = {
      {"ours", TableState::ours, false, std::nullopt, delete_script},
      {"already gone", TableState::absent, false, std::nullopt, ""},
      {"foreign", TableState::foreign, false,
       std::string("The nftables table zandro_apps belongs to another application"), ""},
      {"deletion refused", TableState::ours, true, std::string("Could not configure app routing: Error: refused\n"),
       delete_script},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nft.set_table(c.table, "firewall");
    nft.dir.write("scripts", "");
    if (c.refuse) nft.dir.write("refuse", "");
    record(slice_1000);
    auto removed = run(remove(context, nft.system()));
    std::filesystem::remove(nft.dir / "refuse");
    EXPECT_EQ(nft.scripts(), c.scripts);
    if (!c.message) {
      ASSERT_TRUE(removed.ok()) << removed.error().chain();
      EXPECT_EQ(recorded(), std::nullopt);
    } else {
      ASSERT_FALSE(removed.ok());
      EXPECT_EQ(removed.error().chain(), *c.message);
      EXPECT_EQ(recorded(), slice_1000) << "a failed removal keeps the record";
    }
  }
}

TEST_F(AppRouting, AFailedRemovalIsRetriedAndBlocksAnotherInstall) {
  nft.set_table(TableState::ours);
  nft.dir.write("refuse", "");
  record(slice_1000);
  ASSERT_FALSE(run(remove(context, nft.system())).ok());
  auto installed = install_for_1000();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().chain(), "Application routing is already installed");

  std::filesystem::remove(nft.dir / "refuse");
  nft.dir.write("scripts", "");
  ASSERT_TRUE(run(remove(context, nft.system())).ok());
  EXPECT_EQ(nft.scripts(), delete_script);
  EXPECT_EQ(recorded(), std::nullopt);
}

TEST_F(AppRouting, RefreshReplacesTheMarkingRules) {
  nft.set_table(TableState::ours);
  ASSERT_TRUE(run(refresh(slice_1000, nft.system())).ok());
  EXPECT_EQ(nft.scripts(), "flush chain ip zandro_apps output\n" + mark_rule_1000 + "\n");

  nft.set_table(TableState::absent);
  auto unavailable = run(refresh(slice_1000, nft.system()));
  ASSERT_FALSE(unavailable.ok());
  EXPECT_EQ(unavailable.error().chain(), "Application routing is unavailable");
}

TEST_F(AppRouting, RefreshRefusesAPathThatWouldInjectCommands) {
  nft.set_table(TableState::ours);
  auto refreshed = run(refresh("user.slice/x\" counter; flush ruleset; add rule ip t c \"", nft.system()));
  ASSERT_FALSE(refreshed.ok());
  EXPECT_TRUE(nft.calls().empty());
}

class StartupCleanup : public AppRouting {
 protected:
  void status(const std::string& capabilities) {
    nft.dir.write("proc/self/status", "Name:\tzandro-engine\nCapPrm:\t" + capabilities + "\nCapEff:\t" + capabilities +
                                          "\nCapBnd:\t000001ffffffffff\n");
  }
};

TEST_F(StartupCleanup, DeletesOnlyOurLeftoverTable) {
  status("0000000000001000");
  struct Case {
    TableState table;
    std::string scripts;
  };
  const Case cases[] = {
      {TableState::ours, delete_script},
      {TableState::foreign, ""},
      {TableState::absent, ""},
  };
  for (const auto& c : cases) {
    nft.set_table(c.table, "firewall");
    nft.dir.write("scripts", "");
    nft.dir.write("calls", "");
    auto cleaned = run(cleanup_stale(nft.system()));
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().chain();
    EXPECT_EQ(nft.scripts(), c.scripts);
    ASSERT_FALSE(nft.calls().empty());
    EXPECT_EQ(nft.calls().front(), "--version");
  }
}

TEST_F(StartupCleanup, WithoutNetAdminNftIsNeverRun) {
  status("0000000000000000");
  nft.set_table(TableState::ours);
  ASSERT_TRUE(run(cleanup_stale(nft.system())).ok());
  EXPECT_TRUE(nft.calls().empty());
}

TEST_F(StartupCleanup, AnUnusableNftIsSkippedSilently) {
  status("000001ffffffffff");
  System missing = nft.system();
  missing.nft_program = nft.dir / "absent";
  EXPECT_TRUE(run(cleanup_stale(missing)).ok());

  testing::FakeNft hanging(R"(echo "$*" >> "$D/calls"; exec sleep 60)");
  hanging.dir.write("proc/self/status", "CapEff:\t000001ffffffffff\n");
  EXPECT_TRUE(run(cleanup_stale(hanging.system(300ms))).ok());
  EXPECT_EQ(hanging.dir.read("calls"), "--version\n");
}

TEST_F(StartupCleanup, FailuresOfTheTableQueryAreReturned) {
  status("0000000000001000");
  nft.dir.write("tables.json", "{}");
  auto cleaned = run(cleanup_stale(nft.system()));
  ASSERT_FALSE(cleaned.ok());
  EXPECT_EQ(cleaned.error().chain(), "Invalid nftables response");

  std::filesystem::remove(nft.dir / "proc/self/status");
  cleaned = run(cleanup_stale(nft.system()));
  ASSERT_FALSE(cleaned.ok());
  EXPECT_EQ(cleaned.error().chain(), "No such file or directory");
}

}  // namespace
}  // namespace zandro::apps
