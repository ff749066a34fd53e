#include "api/endpoints.h"

#include <gtest/gtest.h>

#include "api/fake_broker.h"
#include "async/runtime.h"

namespace zandro::api {
namespace {

using testutil::FakeBroker;
using testutil::http_reply;

template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

net::IpAddress ip(std::string_view text) {
  return *net::parse_ip(text);
}

class BrokerEndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Api::create(broker.url() + "/base/");
    ASSERT_TRUE(created.ok()) << created.error().chain();
    api.emplace(std::move(created).value());
  }

  template <class T>
  T block_on(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  // The request line and body of the last request, without the headers.
  std::string last_request() const {
    std::string request = broker.requests().back();
    return request.substr(0, request.find("\r\n")) + " " + request.substr(request.find("\r\n\r\n") + 4);
  }

  std::string reply_path(std::string_view path) const { return "/base" + std::string(path); }

  async::Runtime runtime;
  FakeBroker broker;
  std::optional<Api> api;
};

TEST_F(BrokerEndpointsTest, RequestsCarrySortedCompactBodies) {
  const std::string peer = R"({"server":{"local_description":"d","uuid":"u","ip":"192.0.2.4"}})";
  broker.script(reply_path("/s/agent_config"),
                http_reply("200 OK", R"({"stun_server":["s",1],"turn_server":["t",2]})"));
  broker.script(reply_path("/c/connect/init"), http_reply("200 OK", peer));
  broker.script(reply_path("/c/connect"), http_reply("200 OK"));
  broker.script(reply_path("/s/listen"), http_reply("200 OK", R"({"client":{"local_description":"d","uuid":"u"}})"));
  broker.script(reply_path("/c/candidate"), http_reply("204 No Content"));
  broker.script(reply_path("/s/candidate"), http_reply("204 No Content"));
  broker.script(reply_path("/s/candidate/fetch"), http_reply("200 OK", R"(["a","done"])"));
  broker.script(reply_path("/c/candidate/fetch"), http_reply("200 OK", "[]"));

  struct Step {
    std::function<std::string()> call;
    std::string request;
  };
  const Step steps[] = {
      {[&] { return outcome(block_on(agent_config(*api))); }, "GET /base/s/agent_config HTTP/1.1 "},
      {[&] { return outcome(block_on(connect_init(*api, "DE", {}))); },
       R"(POST /base/c/connect/init HTTP/1.1 {"country_code":"DE"})"},
      {[&] {
         return outcome(block_on(connect_init(*api, "NN", {ip("192.0.2.4"), ip("2001:db8::1")})));
       },
       R"(POST /base/c/connect/init HTTP/1.1 {"country_code":"NN","exclude_ips":["192.0.2.4","2001:db8::1"]})"},
      {[&] {
         auto tunnel = boost::asio::ip::make_address_v4("10.155.0.2");
         return outcome(block_on(connect(*api, "DE", "u-1", tunnel, "a=ice-ufrag:x\r\n")));
       },
       R"(POST /base/c/connect HTTP/1.1 {"country_code":"DE","local_description":"a=ice-ufrag:x\r\n",)"
       R"("local_ip":"10.155.0.2","uuid":"u-1"})"},
      {[&] { return outcome(block_on(listen(*api, "text"))); },
       R"(POST /base/s/listen HTTP/1.1 {"local_description":"text"})"},
      {[&] { return outcome(block_on(publish_candidate(*api, Side::client, "u-2", "done"))); },
       R"(POST /base/c/candidate HTTP/1.1 {"sdp":"done","uuid":"u-2"})"},
      {[&] { return outcome(block_on(publish_candidate(*api, Side::exit_peer, "u-2", "a=candidate:1"))); },
       R"(POST /base/s/candidate HTTP/1.1 {"sdp":"a=candidate:1","uuid":"u-2"})"},
      {[&] { return outcome(block_on(fetch_candidates(*api, Side::exit_peer, "u-3"))); },
       R"(POST /base/s/candidate/fetch HTTP/1.1 {"uuid":"u-3"})"},
      {[&] { return outcome(block_on(fetch_candidates(*api, Side::client, "u-3"))); },
       R"(POST /base/c/candidate/fetch HTTP/1.1 {"uuid":"u-3"})"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(step.call(), "ok") << step.request;
    EXPECT_EQ(last_request(), step.request);
  }
}

TEST_F(BrokerEndpointsTest, RepliesAreDecoded) {
  broker.script(reply_path("/s/agent_config"), http_reply("200 OK", R"({
      "stun_server": {"host": "stun.example", "port": 3478},
      "turn_server": {"host": "turn.example", "port": 3479, "username": "u", "password": "p"}})"));
  broker.script(reply_path("/c/connect/init"),
                http_reply("200 OK", R"({"server":{"local_description":"d","uuid":"u-7","extra":1}})"));
  broker.script(reply_path("/s/listen"),
                http_reply("200 OK", R"({"client":{"local_description":"d2","uuid":"u-8","local_ip":"10.155.0.9"}})"));
  broker.script(reply_path("/c/candidate/fetch"), http_reply("200 OK", R"(["a=candidate:x","done","later"])"));

  auto config = block_on(agent_config(*api));
  ASSERT_EQ(outcome(config), "ok");
  EXPECT_EQ(config->stun_server.host, "stun.example");
  EXPECT_EQ(config->turn_server.port, 3479);
  EXPECT_EQ(config->turn_server.password, "p");

  auto server = block_on(connect_init(*api, "DE", {}));
  ASSERT_EQ(outcome(server), "ok");
  EXPECT_EQ(server->uuid, "u-7");
  EXPECT_EQ(server->ip, "");

  auto client = block_on(listen(*api, "d"));
  ASSERT_EQ(outcome(client), "ok");
  EXPECT_EQ(client->uuid, "u-8");
  EXPECT_EQ(client->local_ip, "10.155.0.9");

  auto lines = block_on(fetch_candidates(*api, Side::client, "u"));
  ASSERT_EQ(outcome(lines), "ok");
  EXPECT_EQ(*lines, (std::vector<std::string>{"a=candidate:x", "done", "later"}));
}

TEST_F(BrokerEndpointsTest, UndecodableRepliesAreInvalidBrokerResponses) {
  const std::string invalid = "Invalid broker response: Could not decode the reply body: ";
  struct Case {
    std::string path;
    std::string body;
    std::function<std::string()> call;
    std::string expected;
  };
  const Case cases[] = {
      {"/c/connect/init", R"({"peer":{}})", [&] { return outcome(block_on(connect_init(*api, "DE", {}))); },
       invalid + "missing field `server` at line 1 column 11"},
      {"/c/connect/init", R"({"server":{"uuid":"u"}})", [&] { return outcome(block_on(connect_init(*api, "DE", {}))); },
       invalid + "missing field `local_description` at line 1 column 22"},
      {"/s/listen", R"({"client":{"local_description":"d"}})", [&] { return outcome(block_on(listen(*api, "d"))); },
       invalid + "missing field `uuid` at line 1 column 35"},
      {"/s/agent_config", R"({"stun_server":{"host":"s","port":70000},"turn_server":{"host":"t","port":1}})",
       [&] { return outcome(block_on(agent_config(*api))); },
       invalid + "invalid value: integer `70000`, expected u16 at line 1 column 39"},
      {"/s/candidate/fetch", R"(["a",1])",
       [&] { return outcome(block_on(fetch_candidates(*api, Side::exit_peer, "u"))); },
       invalid + "invalid type: integer `1`, expected a string at line 1 column 6"},
      {"/s/candidate/fetch", "not json",
       [&] { return outcome(block_on(fetch_candidates(*api, Side::exit_peer, "u"))); },
       invalid + "expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    broker.script(reply_path(c.path), http_reply("200 OK", c.body));
    EXPECT_EQ(c.call(), c.expected) << c.path << " " << c.body;
  }
}

TEST_F(BrokerEndpointsTest, NoPeersOnlyForTheRequestedCountry) {
  const std::string init = reply_path("/c/connect/init");
  struct Case {
    std::string country;
    std::string msg;
    bool no_peers;
  };
  const Case cases[] = {
      {"DE", "No server available for country_code DE.", true},
      {"NN", "No untried server available for country_code NN.", true},
      {"DE", "No server available for country_code FR.", false},
      {"DE", "No server available for country_code DE", false},
      {"DE", "no server available for country_code DE.", false},
  };
  for (const Case& c : cases) {
    broker.script(init, http_reply("400 Bad Request", R"({"msg":")" + c.msg + R"("})"));
    auto reply = block_on(connect_init(*api, c.country, {ip("192.0.2.1")}));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().is(ErrorKind::no_peers_available), c.no_peers) << c.msg;
    EXPECT_EQ(reply.error().chain(), c.no_peers ? "No peers available for the selected country"
                                                : "HTTP status 400 Bad Request for URL " + broker.url() + init);
  }
  // The same refusal from any other endpoint is an ordinary status error.
  broker.script(reply_path("/c/connect"),
                http_reply("400 Bad Request", R"({"msg":"No server available for country_code DE."})"));
  auto tunnel = boost::asio::ip::make_address_v4("10.155.0.2");
  auto refused = block_on(connect(*api, "DE", "u", tunnel, "d"));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().is(ErrorKind::no_peers_available));
}

TEST(BrokerEndpointsTransport, OnlyLongPollAndFetchesNameTheirPath) {
  async::Runtime runtime;
  uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto api = Api::create("http://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(api.ok());
  auto tunnel = boost::asio::ip::make_address_v4("10.155.0.2");
  auto failed = [](const auto& r) { return r.ok() ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(failed(runtime.block_on(connect_init(*api, "DE", {}))), "Broker request /c/connect/init failed");
  EXPECT_EQ(failed(runtime.block_on(listen(*api, "d"))), "Broker request /s/listen failed");
  EXPECT_EQ(failed(runtime.block_on(fetch_candidates(*api, Side::client, "u"))),
            "Broker request /c/candidate/fetch failed");
  // These return the HTTP client's own error.
  for (const std::string& message :
       {failed(runtime.block_on(agent_config(*api))), failed(runtime.block_on(connect(*api, "DE", "u", tunnel, "d"))),
        failed(runtime.block_on(publish_candidate(*api, Side::client, "u", "done")))}) {
    EXPECT_FALSE(message.starts_with("Broker request")) << message;
    EXPECT_NE(message, "ok");
  }
}

}  // namespace
}  // namespace zandro::api
