// The commands that talk to the local service, run through the command table
// against a stand-in service: the requests as they go out, the replies the
// page gets, and the texts of every kind of failure.

#include "commands/service_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "async/runtime.h"
#include "command_call.h"
#include "fake_service.h"
#include "json/write.h"

namespace zandro::commands {
namespace {

// Ends in a space because the cause is appended straight after it. The failure cases below expect
// it for refusals and unreachable services in the split modes, but not in mode `all`.
constexpr const char* split_sentence =
    "Could not start split tunneling. The Zandro service must support split tunneling; update and restart it if "
    "needed. ";

// The sharing side leaves out `mode`, `localIp`, `peer`, `routing` and both attempt counters on
// purpose: the page must still get those keys, as null or 0, which the second constant spells out.
constexpr const char* connected_status =
    R"({"type":"status","status":{"sharing":{"phase":"listening","message":"","peers":2,"bytesSent":5,)"
    R"("bytesReceived":6},"vpn":{"phase":"connected","message":"ok","mode":"client","localIp":"10.155.0.7",)"
    R"("peer":"203.0.113.9","peers":1,"bytesSent":1,"bytesReceived":2,"connectionAttempt":1,)"
    R"("connectionAttemptLimit":10,"routing":{"mode":"all","cidrs":[]}}}})";

// The same status as the page receives it: every key of both sides, in order.
constexpr const char* connected_status_out =
    R"({"sharing":{"phase":"listening","message":"","mode":null,"localIp":null,"peer":null,"peers":2,)"
    R"("bytesSent":5,"bytesReceived":6,"connectionAttempt":0,"connectionAttemptLimit":0,"routing":null},)"
    R"("vpn":{"phase":"connected","message":"ok","mode":"client","localIp":"10.155.0.7","peer":"203.0.113.9",)"
    R"("peers":1,"bytesSent":1,"bytesReceived":2,"connectionAttempt":1,"connectionAttemptLimit":10,)"
    R"("routing":{"mode":"all","cidrs":[]}}})";

// Lets the JSON writer add the surrounding quotes and any escapes, so expected texts can be
// written plainly in the tests.
std::string quoted(const std::string& text) {
  std::string out;
  json::write_string(out, text);
  return out;
}

// Builds the whole reply the page gets for a failed command, so a comparison with it also proves
// that nothing else is in the reply.
std::string error_reply(const std::string& text) {
  return "{\"error\":" + quoted(text) + "}";
}

// Members are initialized in the order they are declared, and several initializers read the path
// of an earlier member. `service` and `config` must therefore stay above `settings_directory` and
// the two scoped variables. The constructor body runs after all of them, when `dispatcher` is
// ready to take the commands.
class ServiceCommands : public ::testing::Test {
 protected:
  ServiceCommands() { add_service_commands(dispatcher); }

  std::string call(const std::string& name, const std::string& args = "{}") {
    return testutil::call_command(dispatcher, name, args);
  }

  // Replaces an earlier file, so a test can call it once per case. The unnamed stream is destroyed
  // at the end of its statement, which flushes and closes the file before a command reads it.
  void save_settings_file(const std::string& text) {
    std::filesystem::create_directories(settings_directory);
    std::ofstream(settings_directory + "/settings.json") << text;
  }

  // Lies in this test's own temporary directory, where nothing creates a socket, so connecting
  // fails with "No such file or directory".
  std::string missing_socket() const { return config.path() + "/no-service.sock"; }

  testutil::FakeService service;
  testutil::TemporaryDirectory config;
  std::string settings_directory = config.path() + "/net.quorin.zandro";
  testutil::ScopedVariable socket{"ZANDRO_SOCKET", service.path()};
  testutil::ScopedVariable config_home{"XDG_CONFIG_HOME", config.path()};
  async::Runtime runtime;
  shell::Dispatcher dispatcher;
};

// Every connect is made first and the recorded requests are compared afterwards, by position:
// index 0 is the call without a settings file, and the cases follow in order.
TEST_F(ServiceCommands, ConnectSendsTheRequestOfTheSavedRoutingMode) {
  // The result is ignored because no reply has been set up; only the request matters, and it is
  // checked as `sent[0]`.
  call("connect_vpn");  // no settings file: the defaults, sent as `connect`
  struct Case {
    const char* routing;
    const char* request;
  };
  const Case cases[] = {
      {R"({"mode":"include","cidrs":["10.0.0.1/8"]})",
       R"({"command":"connectSplit","config":{"mode":"client","country":"DE","mtu":1280,)"
       R"("apiUrl":"https://b.example","routing":{"mode":"include","cidrs":["10.0.0.0/8"]}}})"},
      {R"({"mode":"exclude","cidrs":["10.0.0.0/8"]})",
       R"({"command":"connectSplit","config":{"mode":"client","country":"DE","mtu":1280,)"
       R"("apiUrl":"https://b.example","routing":{"mode":"exclude","cidrs":["10.0.0.0/8"]}}})"},
      {R"({"mode":"apps","cidrs":[]})",
       R"({"command":"connectApps","config":{"mode":"client","country":"DE","mtu":1280,)"
       R"("apiUrl":"https://b.example","routing":{"mode":"apps","cidrs":[]}}})"},
  };
  for (const Case& c : cases) {
    save_settings_file(std::string(R"({"language":"en","country":"DE","mtu":1280,"apiUrl":"https://b.example",)") +
                       R"("routing":)" + c.routing + "}");
    service.reply(R"({"type":"accepted"})");
    // The `settings` argument asks for country US, yet the expected requests carry DE: connect
    // takes its configuration from the file and not from the caller.
    EXPECT_EQ(call("connect_vpn", R"({"settings":{"country":"US"}})"), R"({"ok":null})") << c.routing;
  }
  // One default connect plus three cases makes four. The assertion leaves the test on failure, so
  // the indexing below cannot run past the end of `sent`.
  ASSERT_TRUE(service.wait_for_requests(4));
  std::vector<std::string> sent = service.requests();
  EXPECT_EQ(sent[0], R"({"command":"connect","config":{"mode":"client","country":"NN","mtu":1350,)"
                     R"("apiUrl":"https://broker.zandro.net","routing":{"mode":"all","cidrs":[]}}})");
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(sent[i + 1], cases[i].request);
}

TEST_F(ServiceCommands, ConnectFailuresReadByRoutingMode) {
  const std::string unreachable = "Cannot reach the Zandro service at " + missing_socket();
  struct Case {
    const char* mode;
    std::function<void()> arrange;  // scripts the service, or points away from it
    std::string expected;
  };
  // Holds the changed socket variable only for the cases that need it: `absent` fills it and the
  // end of each loop pass empties it. It must outlive the lambdas that refer to it.
  std::optional<testutil::ScopedVariable> away;
  auto refuse = [this] { service.reply(R"({"type":"error","message":"VPN is already running or restoring routes"})"); };
  auto status = [this] { service.reply(connected_status); };
  auto hang_up = [this] { service.script({{}, false}); };
  auto absent = [&] { away.emplace("ZANDRO_SOCKET", missing_socket()); };
  // The prefix depends on both the mode and the kind of failure. A refusal is bare in `all` and
  // prefixed in `exclude` and `apps`, but a reply of the wrong type stays bare even in `include`.
  // An unreachable service gets the system's error text added only in the split mode.
  const Case cases[] = {
      {"all", refuse, "VPN is already running or restoring routes"},
      {"exclude", refuse, std::string(split_sentence) + "VPN is already running or restoring routes"},
      {"apps", refuse, std::string(split_sentence) + "VPN is already running or restoring routes"},
      {"all", status, "Unexpected service response"},
      {"include", status, "Unexpected service response"},
      {"all", hang_up, "Missing or oversized IPC message"},
      {"all", absent, unreachable},
      {"exclude", absent, std::string(split_sentence) + unreachable + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.expected);
    // The address has no prefix length and is written for every mode, `all` and `apps` included.
    // The expected errors come from the service step, so such a file must load without complaint.
    save_settings_file(std::string(R"({"routing":{"mode":")") + c.mode + R"(","cidrs":["192.0.2.1"]}})");
    c.arrange();
    EXPECT_EQ(call("connect_vpn"), error_reply(c.expected));
    away.reset();
  }
}

// Column 8 is the closing quote of the unknown key: the brace is column 1 and `"theme"` fills
// columns 2 to 8.
TEST_F(ServiceCommands, UnreadableSettingsStopConnectAndBootstrapBeforeTheService) {
  save_settings_file(R"({"theme": "dark"})");
  const std::string expected =
      "Cannot read settings.json: unknown field `theme`, expected one of `language`, `country`, `mtu`, `apiUrl`, "
      "`routing` "
      "at line 1 column 8";
  EXPECT_EQ(call("connect_vpn"), error_reply(expected));
  EXPECT_EQ(call("bootstrap"), error_reply(expected));
  // Proves the order of the steps: settings are read before the service is contacted, so a bad
  // file sends neither a connect nor a status request.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceCommands, DisconnectPassesOverAnyReplyButAnError) {
  service.reply(R"({"type":"accepted"})");
  EXPECT_EQ(call("disconnect_vpn"), R"({"ok":null})");
  // A status is accepted here, although the same reply makes connect fail with "Unexpected service
  // response".
  service.reply(connected_status);
  EXPECT_EQ(call("disconnect_vpn"), R"({"ok":null})");
  service.reply(R"({"type":"error","message":"VPN is still restoring routes; try disconnecting again"})");
  EXPECT_EQ(call("disconnect_vpn"), error_reply("VPN is still restoring routes; try disconnecting again"));
  EXPECT_EQ(service.requests(), std::vector<std::string>(3, R"({"command":"disconnect"})"));
}

TEST_F(ServiceCommands, BootstrapAnswersInKeyOrderWithTheServiceStatus) {
  save_settings_file(R"({"language":"ja","routing":{"mode":"include","cidrs":["10.1.1.1/16"]}})");
  service.reply(connected_status);
  EXPECT_EQ(call("bootstrap"),
            std::string(R"({"ok":{"settings":{"language":"ja","country":"NN","mtu":1350,)") +
                R"("apiUrl":"https://broker.zandro.net","routing":{"mode":"include","cidrs":["10.1.0.0/16"]}},)" +
                R"("status":)" + connected_status_out +
                R"(,"version":"2.0.0","applicationRouting":true,"platform":"linux"}})");
  EXPECT_EQ(service.requests(), std::vector<std::string>{R"({"command":"status"})"});
}

// A missing service does not fail bootstrap: the reply is still `ok`, and the reason appears as
// the message of both the sharing and the vpn side.
TEST_F(ServiceCommands, BootstrapWithoutAServiceShowsItUnavailable) {
  const std::string side = R"({"phase":"unavailable","message":")" +
                           std::string("Cannot reach the Zandro service at ") + missing_socket() +
                           R"(","mode":null,"localIp":null,"peer":null,"peers":0,"bytesSent":0,"bytesReceived":0,)"
                           R"("connectionAttempt":0,"connectionAttemptLimit":0,"routing":null})";
  testutil::ScopedVariable away("ZANDRO_SOCKET", missing_socket());
  EXPECT_EQ(call("bootstrap"),
            R"({"ok":{"settings":{"language":"ko","country":"NN","mtu":1350,"apiUrl":"https://broker.zandro.net",)"
            R"("routing":{"mode":"all","cidrs":[]}},"status":{"sharing":)" +
                side + R"(,"vpn":)" + side + R"(},"version":"2.0.0","applicationRouting":true,"platform":"linux"}})");
  // The same for a service that answers with something else than a status.
  testutil::ScopedVariable back("ZANDRO_SOCKET", service.path());
  // `accepted` is a valid reply but carries no status, so it has to end in the same unavailable
  // state with a different message.
  service.reply(R"({"type":"accepted"})");
  std::string reply = call("bootstrap");
  EXPECT_NE(reply.find(R"("phase":"unavailable","message":"Unexpected service response")"), std::string::npos) << reply;
}

// Covers both directions: the page may give the query as an object or as a plain list, but the
// service receives each key in a fixed order, with null for what was not given.
TEST_F(ServiceCommands, AuditQueryGoesOutInFullCanonicalForm) {
  const std::string page =
      R"({"records":[{"timestamp":"2026-01-02T03:04:05.000Z","event":"flow_end","session_id":"s"}],)"
      R"("nextCursor":{"head":"0123456789abcdef","offset":77,"date":"2026-01-02"},"skipped":3})";
  service.reply(R"({"type":"auditPage","page":)" + page + "}");
  // Record keys come back sorted, with `event` before `timestamp`, whereas the cursor has its own
  // fixed order of date, offset, head.
  EXPECT_EQ(call("query_audit", R"({"query":{"date":"2026-01-02"}})"),
            R"({"ok":{"records":[{"event":"flow_end","session_id":"s","timestamp":"2026-01-02T03:04:05.000Z"}],)"
            R"("nextCursor":{"date":"2026-01-02","offset":77,"head":"0123456789abcdef"},"skipped":3}})");
  service.reply(R"({"type":"auditPage","page":{"records":[],"nextCursor":null,"skipped":4}})");
  // List values are taken by position, in the key order of the outgoing request. The IPv6 address
  // is shortened and lowercased to 2001:db8::1, while the protocol keeps its capitals.
  EXPECT_EQ(call("query_audit", R"({"query":["2026-01-02","2001:DB8:0:0:0:0:0:1","192.0.2.1",443,"TCP","abc",)"
                                R"({"date":"2026-01-02","offset":9,"head":"h"}]})"),
            R"({"ok":{"records":[],"nextCursor":null,"skipped":4}})");
  EXPECT_EQ(service.requests(),
            (std::vector<std::string>{
                R"({"command":"auditQuery","query":{"date":"2026-01-02","clientIp":null,"destinationIp":null,)"
                R"("port":null,"protocol":null,"sessionId":null,"cursor":null}})",
                R"({"command":"auditQuery","query":{"date":"2026-01-02","clientIp":"2001:db8::1",)"
                R"("destinationIp":"192.0.2.1","port":443,"protocol":"TCP","sessionId":"abc",)"
                R"("cursor":{"date":"2026-01-02","offset":9,"head":"h"}}})"}));
}

TEST_F(ServiceCommands, AuditQueryRefusalsAndFailures) {
  // In turn: a port above 65535, an unknown key, no date, an incomplete address, a cursor without
  // `head`, a cursor with an extra key, and no query at all.
  for (const char* args :
       {R"({"query":{"date":"2026-01-02","port":70000}})", R"({"query":{"date":"2026-01-02","colour":"red"}})",
        R"({"query":{"port":1}})", R"({"query":{"date":"2026-01-02","clientIp":"10.0.0"}})",
        R"({"query":{"date":"2026-01-02","cursor":{"date":"2026-01-02","offset":1}}})",
        R"({"query":{"date":"2026-01-02","cursor":{"date":"d","offset":1,"head":"h","x":1}}})", R"({})"}) {
    SCOPED_TRACE(args);
    std::string reply = call("query_audit", args);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the differing reasons open.
    EXPECT_EQ(reply.rfind(R"({"error":"Invalid argument `query` of command `query_audit`: )", 0), 0u) << reply;
  }
  EXPECT_TRUE(service.requests().empty());

  const std::string query = R"({"query":{"date":"2026-01-02"}})";
  service.reply(R"({"type":"error","message":"Audit viewer is busy; try again"})");
  EXPECT_EQ(call("query_audit", query), error_reply("Audit viewer is busy; try again"));
  // A well-formed reply of another type is reported as an outdated service; the unknown type
  // `page` further down fails earlier, as an invalid message.
  service.reply(connected_status);
  EXPECT_EQ(call("query_audit", query), error_reply("Audit viewer requires an updated Zandro service"));
  service.script({{}, false});
  EXPECT_EQ(call("query_audit", query), error_reply("Missing or oversized IPC message"));
  service.reply("{\"type\":\"page\"}");
  EXPECT_EQ(call("query_audit", query), error_reply("Invalid IPC message"));
}

TEST_F(ServiceCommands, SaveSettingsAnswersWithWhatTheFileHolds) {
  std::string reply = call("save_settings", R"({"settings":{"language":"en","routing":{"mode":"exclude",)"
                                            R"("cidrs":["10.0.0.1/8","192.168.1.1","10.0.0.0/8"]}},"other":1})");
  const std::string stored = R"({"language":"en","country":"NN","mtu":1350,"apiUrl":"https://broker.zandro.net",)"
                             R"("routing":{"mode":"exclude","cidrs":["10.0.0.0/8","192.168.1.1/32"]}})";
  EXPECT_EQ(reply, R"({"ok":)" + stored + "}");
  std::ifstream in(settings_directory + "/settings.json");
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string compact;
  json::write_value(compact, json::parse(file).value());  // keys sorted, spacing dropped
  std::string expected;
  // The expected text takes the same parse and write path as the file, so the comparison covers
  // content and not key order or spacing.
  json::write_value(expected, json::parse(stored).value());
  EXPECT_EQ(compact, expected);

  // A value the reader refuses is named by its kind, not repeated back.
  std::string refused = call("save_settings", R"({"settings":{"mtu":70000}})");
  // The column counts from the start of the whole argument text: 70000 fills columns 20 to 24, and
  // the error points at its last digit.
  EXPECT_EQ(refused, error_reply("Invalid argument `settings` of command `save_settings`: invalid value: integer, "
                                 "expected u16 at line 1 column 24"));
  // `nn` has the right type, so it passes the reader and is refused by the check on its value,
  // whose message has no argument prefix.
  EXPECT_EQ(call("save_settings", R"({"settings":{"country":"nn"}})"),
            error_reply("Country must be a two-letter uppercase code"));
}

}  // namespace
}  // namespace zandro::commands
