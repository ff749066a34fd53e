// The country list against a broker stand-in: what is kept of the broker's
// list, which replies fail as a whole, and that refused URLs and arguments
// never reach the broker.

#include "commands/countries.h"

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "command_call.h"
#include "commands/service_commands.h"
#include "tiny_broker.h"

namespace zandro::commands {
namespace {

class Countries : public ::testing::Test {
 protected:
  Countries() { add_service_commands(dispatcher); }

  shell::Answer ask(const std::string& url) { return runtime.block_on(countries(url)); }

  async::Runtime runtime;
  shell::Dispatcher dispatcher;
};

TEST_F(Countries, KeepsEachTwoCapitalLetterCodeOnceInByteOrder) {
  struct Case {
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"country_codes": ["US", "kr", "KR", "NN", "JPN", "JP", "US", "", "K1", "ÜS"]})", R"(["JP","KR","NN","US"])"},
      {R"({"country_codes": []})", "[]"},
      {R"({"ignored": {"x": [1]}, "country_codes": ["DE"], "more": null})", R"(["DE"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testutil::TinyBroker broker(testutil::http_reply("200 OK", c.body));
    shell::Answer answer = ask(broker.url());
    ASSERT_TRUE(answer.json) << answer.error_text;
    EXPECT_EQ(*answer.json, c.expected);
    EXPECT_EQ(broker.request_lines(), std::vector<std::string>{"GET /c/country_code HTTP/1.1"});
  }
}

TEST_F(Countries, AnUnreadableReplyFailsAsAWhole) {
  for (const char* body : {R"({"country_codes": ["US", 1]})", R"({"country_codes": ["US", null]})", R"({})",
                           R"({"country_codes": ["US"], "country_codes": ["DE"]})", R"({"country_codes": []} x)", ""}) {
    SCOPED_TRACE(body);
    testutil::TinyBroker broker(testutil::http_reply("200 OK", body));
    shell::Answer answer = ask(broker.url());
    EXPECT_FALSE(answer.json);
    EXPECT_EQ(answer.error_text, "Invalid broker response");
  }
}

TEST_F(Countries, AnErrorStatusShowsTheClientsTextWithTheUrl) {
  testutil::TinyBroker broker(testutil::http_reply("404 Not Found", "{}"));
  shell::Answer answer = ask(broker.url() + "///");
  ASSERT_FALSE(answer.json);
  EXPECT_NE(answer.error_text.find("404"), std::string::npos) << answer.error_text;
  EXPECT_NE(answer.error_text.find(broker.url() + "/c/country_code"), std::string::npos) << answer.error_text;
  // Trailing slashes of the base make no difference to the request.
  EXPECT_EQ(broker.request_lines(), std::vector<std::string>{"GET /c/country_code HTTP/1.1"});
}

TEST_F(Countries, RefusedUrlsAndArgumentsReachNoBroker) {
  testutil::TinyBroker broker(testutil::http_reply("200 OK", R"({"country_codes": ["US"]})"));
  std::string port = broker.url().substr(broker.url().rfind(':'));
  EXPECT_EQ(ask("http://broker.example" + port).error_text,
            "The broker requires HTTPS (HTTP is allowed only on loopback for tests)");
  EXPECT_EQ(ask("not a url").error_text, "Invalid broker URL");

  const std::pair<const char*, const char*> calls[] = {
      {"{}", "apiUrl"},
      {R"({"apiUrl": 5})", "apiUrl"},
      {R"({"apiUrl": "http://127.0.0.1\u0000.example"})", "apiUrl"},
  };
  for (const auto& [args, key] : calls) {
    SCOPED_TRACE(args);
    std::string reply = testutil::call_command(dispatcher, "countries", args);
    EXPECT_EQ(reply.rfind(R"({"error":"Invalid argument `apiUrl` of command `countries`: )", 0), 0u) << reply;
  }
  EXPECT_TRUE(broker.request_lines().empty());

  std::string ok = testutil::call_command(dispatcher, "countries", R"({"apiUrl": ")" + broker.url() + R"(", "x": 1})");
  EXPECT_EQ(ok, R"({"ok":["US"]})");
}

}  // namespace
}  // namespace zandro::commands
