#include "api/api.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>

#include "api/broker_records.h"
#include "api/config.h"
#include "api/fake_broker.h"
#include "async/runtime.h"
#include "json/parse.h"

namespace zandro::api {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testutil::FakeBroker;
using testutil::http_reply;
using Strings = std::vector<std::string>;

constexpr std::string_view peer_reply = R"({"server":{"local_description":"v=0","uuid":"u-7"}})";

json::Value parse(std::string_view text) {
  return json::parse(text).value();
}

template <class T>
std::string outcome(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

// A port on which nothing listens.
uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_task);
}

// Until the broker has seen `count` requests; it runs on a thread of its own.
Task<void> until_received(const FakeBroker& broker, size_t count) {
  while (broker.requests().size() < count) co_await sleep_for(5ms);
}

// Temporaries inside a co_await expression are named first (see async/asio.h).
Task<Result<ClientResponse>> listen(Api api) {
  auto request = api.post_json<ClientResponse>("/s/listen", parse("{}"), std::nullopt, ClientResponse::deserialize);
  co_return co_await std::move(request);
}

Task<Result<void>> publish_candidate(Api api, int n) {
  auto request = api.post("/s/candidate", parse(R"({"candidate":)" + std::to_string(n) + "}"));
  co_return co_await std::move(request);
}

class BrokerClientTest : public ::testing::Test {
 protected:
  Api make_api(const std::string& base) {
    auto created = Api::create(base);
    EXPECT_TRUE(created.ok()) << created.error().chain();
    return std::move(created).value();
  }

  std::string url(std::string_view path) const { return broker.url() + std::string(path); }

  template <class T>
  T block_on(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  async::Runtime runtime;
  FakeBroker broker;
};

TEST_F(BrokerClientTest, BaseUrlLosesTrailingSlashesOnly) {
  std::string port = std::to_string(broker.port());
  broker.script("/s/listen", http_reply("200 OK", R"({"client":["d","u"]})"));
  broker.script("/api/s/listen", http_reply("200 OK", R"({"client":["d","u"]})"));
  struct Case {
    std::string configured;
    std::string base;
    std::string request_head;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "///", "http://127.0.0.1:" + port,
       "POST /s/listen HTTP/1.1\r\nHost: 127.0.0.1:" + port},
      {"http://127.0.0.1:" + port + "/api/", "http://127.0.0.1:" + port + "/api",
       "POST /api/s/listen HTTP/1.1\r\nHost: 127.0.0.1:" + port},
      // The base keeps the text as configured; the request goes to the parsed URL.
      {"http://LOCALHOST:" + port + "/", "http://LOCALHOST:" + port,
       "POST /s/listen HTTP/1.1\r\nHost: localhost:" + port},
  };
  for (const Case& c : cases) {
    Api api = make_api(c.configured);
    EXPECT_EQ(api.base_url(), c.base);
    auto reply = block_on(api.post_json<ClientResponse>("/s/listen", parse("{}"), 30, ClientResponse::deserialize));
    EXPECT_EQ(outcome(reply), "ok") << c.configured;
    EXPECT_TRUE(broker.requests().back().starts_with(c.request_head + "\r\n")) << broker.requests().back();
  }
}

TEST_F(BrokerClientTest, RefusedBrokerUrlsKeepTheirError) {
  for (std::string_view text : {"ftp://broker.example", "http://broker.example", "https://u:p@broker.example",
                                "https://broker.example/?q", "broker.example"}) {
    auto api = Api::create(text);
    ASSERT_FALSE(api.ok()) << text;
    EXPECT_EQ(api.error().chain(), validate_broker_url(text).error().chain());
  }
}

TEST_F(BrokerClientTest, RequestsAreWrittenExactly) {
  broker.script("/s/agent_config",
                http_reply("200 OK", R"({"stun_server":["s",3478],"turn_server":["t",3478,"user","pass"]})"));
  broker.script("/c/candidate", http_reply("200 OK"));
  broker.script("/a%20b/%C3%BC", http_reply("200 OK"));
  Api api = make_api(broker.url());
  EXPECT_EQ(outcome(block_on(api.get_json<AgentConfig>("/s/agent_config", AgentConfig::deserialize))), "ok");
  auto body = parse(R"({"z":[{"b":1,"a":"\u00e9"}], "candidate":"c 1", "a":null})");
  EXPECT_EQ(outcome(block_on(api.post("/c/candidate", body))), "ok");
  // curl is given the parsed URL, never the raw text.
  EXPECT_EQ(outcome(block_on(api.post("/a b/\u00fc", parse("{}")))), "ok");

  std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(broker.port()) +
                     "\r\nUser-Agent: Zandro/2.0.0\r\nAccept: */*\r\n";
  std::string sorted = "{\"a\":null,\"candidate\":\"c 1\",\"z\":[{\"a\":\"\u00e9\",\"b\":1}]}";
  auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /s/agent_config" + head + "\r\n");
  EXPECT_EQ(requests[1], "POST /c/candidate" + head + "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(sorted.size()) + "\r\n\r\n" + sorted);
  EXPECT_TRUE(requests[2].starts_with("POST /a%20b/%C3%BC HTTP/1.1\r\n")) << requests[2];
  EXPECT_EQ(broker.connections(), 1u);
}

TEST_F(BrokerClientTest, RepliesOutside400To599AreHandedOn) {
  std::string location = "Location: " + url("/elsewhere") + "\r\n";
  const std::string undecodable = "Invalid broker response: Could not decode the reply body: ";
  struct Case {
    std::string reply;
    std::string decoded;
  };
  const Case cases[] = {
      {http_reply("302 Found", "moved", location), undecodable + "expected value at line 1 column 1"},
      {http_reply("302 Found", peer_reply, location), "ok"},
      {http_reply("204 No Content"), undecodable + "EOF while parsing a value at line 1 column 0"},
      {http_reply("200 OK", R"({"server":{"local_description":"v=0","uuid":"u","ip":null}})"),
       undecodable + "invalid type: null, expected a string at line 1 column 57"},
  };
  Api api = make_api(broker.url());
  for (const Case& c : cases) {
    for (const char* path : {"/c/connect", "/c/connect/init", "/s/agent_config"}) broker.script(path, c.reply);
    EXPECT_EQ(outcome(block_on(api.post("/c/connect", parse("{}")))), "ok") << c.reply;
    auto init =
        block_on(api.post_json<ServerResponse>("/c/connect/init", parse("{}"), 30, ServerResponse::deserialize));
    EXPECT_EQ(outcome(init), c.decoded) << c.reply;
    auto fetched = block_on(api.get_json<ServerResponse>("/s/agent_config", ServerResponse::deserialize));
    EXPECT_EQ(outcome(fetched), c.decoded) << c.reply;
  }
  for (const std::string& target : broker.targets()) EXPECT_NE(target, "/elsewhere");
}

TEST_F(BrokerClientTest, StatusErrorsNameStatusAndUrl) {
  struct Case {
    std::string status;
    std::string named;
  };
  const Case cases[] = {
      {"400 Bad Request", "400 Bad Request"},
      {"404 Not Found", "404 Not Found"},
      {"429 Slow Down", "429 Too Many Requests"},
      {"500 Internal Server Error", "500 Internal Server Error"},
      {"503 Service Unavailable", "503 Service Unavailable"},
      {"599 Whatever", "599"},
  };
  Api api = make_api(broker.url());
  for (const Case& c : cases) {
    broker.script("/c/candidate/fetch", http_reply(c.status, "[]"));
    std::string expected = "HTTP status " + c.named + " for URL " + url("/c/candidate/fetch");
    EXPECT_EQ(outcome(block_on(api.get_json<Strings>("/c/candidate/fetch", json::read_string_list))), expected);
    EXPECT_EQ(outcome(block_on(api.post_json<Strings>("/c/candidate/fetch", parse("{}"), 65, json::read_string_list))),
              expected);
    EXPECT_EQ(outcome(block_on(api.post("/c/candidate/fetch", parse("{}")))), expected);
  }
}

TEST_F(BrokerClientTest, StatusErrorsAndPostDoNotWaitForTheBody) {
  // Bodies that announce more than they send, then stall.
  broker.script("/s/candidate/fetch", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n[", true);
  broker.script("/c/candidate", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", true);
  Api api = make_api(broker.url());
  auto fetched = block_on(api.post_json<Strings>("/s/candidate/fetch", parse("{}"), 2, json::read_string_list));
  EXPECT_EQ(outcome(fetched), "HTTP status 500 Internal Server Error for URL " + url("/s/candidate/fetch"));
  EXPECT_EQ(outcome(block_on(api.post("/c/candidate", parse("{}")))), "ok");
  EXPECT_TRUE(broker.wait_for_released(2));
}

TEST_F(BrokerClientTest, NoPeerRule) {
  struct Case {
    std::string path;
    std::string status;
    std::string request;
    std::string reply;
    bool no_peers;
  };
  const std::string init = "/c/connect/init";
  const std::string bad = "400 Bad Request";
  const std::string de = R"({"country_code":"DE","mode":"client"})";
  const std::string no_server_de = R"({"msg":"No server available for country_code DE."})";
  const Case cases[] = {
      {init, bad, de, R"({"msg":"No untried server available for country_code DE."})", true},
      {init, bad, de, R"({"detail":1,"msg":"No server available for country_code DE."})", true},
      {init, bad, de, R"({"msg":"No server available for country_code FR."})", false},
      {init, bad, R"({"country_code":"de"})", no_server_de, false},
      {init, "404 Not Found", de, no_server_de, false},
      {init, "500 Internal Server Error", de, no_server_de, false},
      {"/c/connect", bad, de, no_server_de, false},
      {init, bad, de, R"({"msg":"No server available for country_code DE. "})", false},
      {init, bad, de, "No server available for country_code DE.", false},
      {init, bad, de, R"({"msg":["No server available for country_code DE."]})", false},
      {init, bad, de, R"(["No server available for country_code DE."])", false},
      // Without a text country code the texts end in "country_code ."
      {init, bad, R"({"mode":"client"})", R"({"msg":"No server available for country_code ."})", true},
      {init, bad, R"({"country_code":49})", R"({"msg":"No untried server available for country_code ."})", true},
      {init, bad, R"({"country_code":null})", no_server_de, false},
  };
  Api api = make_api(broker.url());
  for (const Case& c : cases) {
    broker.script(c.path, http_reply(c.status, c.reply));
    auto reply = block_on(api.post_json<ServerResponse>(c.path, parse(c.request), 30, ServerResponse::deserialize));
    ASSERT_FALSE(reply.ok());
    const Error& e = reply.error();
    if (c.no_peers) {
      EXPECT_TRUE(e.is(ErrorKind::no_peers_available)) << c.reply;
      EXPECT_EQ(e.chain(), "No peers available for the selected country");
    } else {
      EXPECT_FALSE(e.is(ErrorKind::no_peers_available)) << c.reply;
      EXPECT_EQ(e.chain(), "HTTP status " + c.status + " for URL " + url(c.path)) << c.request << " " << c.reply;
    }
  }
}

TEST_F(BrokerClientTest, BrokerRecordsThroughTheClient) {
  broker.script("/s/agent_config", http_reply("200 OK", R"({
      "turn_server": {"host": "turn.example", "port": 3478, "username": "u", "password": "p"},
      "stun_server": {"host": "stun.example", "port": 19302},
      "extra": [1]})"));
  broker.script("/c/connect/init", http_reply("200 OK", peer_reply));
  broker.script("/s/listen",
                http_reply("200 OK", R"({"client":["v=0","u-8","198.51.100.2","198.51.100.3","10.1.2.3"]})"));
  broker.script("/c/candidate/fetch", http_reply("200 OK", R"(["a=candidate:1 1 UDP 1 192.0.2.1 1 typ host"])"));
  Api api = make_api(broker.url());

  auto config = block_on(api.get_json<AgentConfig>("/s/agent_config", AgentConfig::deserialize));
  ASSERT_EQ(outcome(config), "ok");
  EXPECT_EQ(config->stun_server.host, "stun.example");
  EXPECT_EQ(config->stun_server.username, "");
  EXPECT_EQ(config->turn_server.port, 3478);
  EXPECT_EQ(config->turn_server.password, "p");

  auto server = block_on(api.post_json<ServerResponse>("/c/connect/init", parse(R"({"country_code":"DE"})"), 30,
                                                       ServerResponse::deserialize));
  ASSERT_EQ(outcome(server), "ok");
  EXPECT_EQ(server->server.uuid, "u-7");
  EXPECT_EQ(server->server.ip, "");
  EXPECT_EQ(server->server.local_ip, "");

  auto client = block_on(listen(api));
  ASSERT_EQ(outcome(client), "ok");
  EXPECT_EQ(client->client.local_ip, "10.1.2.3");

  auto candidates = block_on(api.post_json<Strings>("/c/candidate/fetch", parse("{}"), 65, json::read_string_list));
  ASSERT_EQ(outcome(candidates), "ok");
  EXPECT_EQ(candidates->size(), 1u);
}

TEST_F(BrokerClientTest, ReplyBodiesAreCappedAtOneMebibyte) {
  auto padded_list = [](size_t size) {
    std::string body = R"(["a"])";
    body.resize(size, ' ');
    return body;
  };
  broker.script("/limit", http_reply("200 OK", padded_list(max_reply_body)));
  broker.script("/beyond", http_reply("200 OK", padded_list(max_reply_body + 1)));
  Api api = make_api(broker.url());
  EXPECT_EQ(outcome(block_on(api.get_json<Strings>("/limit", json::read_string_list))), "ok");
  std::string refused = "Invalid broker response: The reply body from " + url("/beyond") + " is larger than 1 MiB";
  EXPECT_EQ(outcome(block_on(api.get_json<Strings>("/beyond", json::read_string_list))), refused);
  EXPECT_EQ(outcome(block_on(api.post_json<Strings>("/beyond", parse("{}"), 30, json::read_string_list))), refused);
  // post never reads the body.
  EXPECT_EQ(outcome(block_on(api.post("/beyond", parse("{}")))), "ok");
}

TEST_F(BrokerClientTest, TimeLimitCoversWaitingAndReading) {
  broker.script("/c/connect/init", "", true);
  broker.script("/s/candidate/fetch", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[\"a\",", true);
  Api api = make_api(broker.url());

  auto init = block_on(api.post_json<ServerResponse>("/c/connect/init", parse(R"({"country_code":"DE"})"), 1,
                                                     ServerResponse::deserialize));
  ASSERT_FALSE(init.ok());
  EXPECT_TRUE(init.error().chain().starts_with("Broker request /c/connect/init failed: Request to " +
                                               url("/c/connect/init") + " timed out: "))
      << init.error().chain();
  ASSERT_NE(init.error().cause(), nullptr);
  EXPECT_TRUE(init.error().cause()->is(ErrorKind::timed_out));

  auto fetched = block_on(api.post_json<Strings>("/s/candidate/fetch", parse("{}"), 1, json::read_string_list));
  ASSERT_FALSE(fetched.ok());
  EXPECT_TRUE(fetched.error().chain().starts_with("Invalid broker response: Reading the reply body from " +
                                                  url("/s/candidate/fetch") + " timed out: "))
      << fetched.error().chain();
  EXPECT_TRUE(broker.wait_for_released(2));
}

Task<size_t> race_listen_against_broker(Api api, const FakeBroker& broker, size_t seen) {
  auto request = listen(std::move(api));
  auto broker_has_it = until_received(broker, seen + 1);
  auto first = co_await (std::move(request) || std::move(broker_has_it));
  co_return first.index();
}

Task<std::string> abort_listen_once_received(Api api, const FakeBroker& broker, size_t seen) {
  auto task = async::spawn(listen(std::move(api)));
  co_await until_received(broker, seen + 1);
  task.abort();
  auto end = co_await task.join();
  co_return outcome(end);
}

TEST_F(BrokerClientTest, CallerThatStopsWaitingAbandonsTheRequest) {
  broker.script("/s/listen", "", true);
  broker.script("/s/candidate", http_reply("200 OK"));
  Api api = make_api(broker.url());

  EXPECT_EQ(block_on(race_listen_against_broker(api, broker, 0)), 1u);
  EXPECT_TRUE(broker.wait_for_released(1));

  EXPECT_EQ(block_on(abort_listen_once_received(api, broker, 1)), "task was cancelled");
  EXPECT_TRUE(broker.wait_for_released(2));

  EXPECT_EQ(outcome(block_on(publish_candidate(api, 1))), "ok");
}

Task<void> post_while_listening(std::optional<Api>& original, Api copy, const FakeBroker& broker) {
  auto held = async::spawn(listen(*original));
  co_await until_received(broker, 1);
  original.reset();
  std::vector<async::JoinHandle<Result<void>>> posts;
  posts.reserve(8);
  for (int i = 0; i < 8; ++i) posts.push_back(async::spawn(publish_candidate(copy, i)));
  for (auto& post : posts) {
    auto end = co_await post.join();
    EXPECT_EQ(end.ok() ? outcome(*end) : end.error().chain(), "ok");
  }
  // The long poll still waits for the broker.
  EXPECT_FALSE(held.is_finished());
  held.abort();
  EXPECT_FALSE((co_await held.join()).ok());
}

TEST_F(BrokerClientTest, CopiesShareOneClientAcrossTasks) {
  broker.script("/s/listen", "", true);
  broker.script("/s/candidate", http_reply("200 OK"));
  std::optional<Api> original = make_api(broker.url());
  Api copy = *original;
  block_on(post_while_listening(original, copy, broker));
  EXPECT_EQ(broker.requests().size(), 9u);
  EXPECT_TRUE(broker.wait_for_released(1));
}

// An engine that stops with a long poll pending drops the task with its runtime.
TEST(BrokerClientShutdown, RuntimeDroppedWithARequestPending) {
  FakeBroker broker;
  broker.script("/s/listen", "", true);
  auto api = Api::create(broker.url());
  ASSERT_TRUE(api.ok());
  {
    async::Runtime runtime;
    auto pending = async::spawn(listen(*api));
    ASSERT_TRUE(broker.wait_for_requests(1));
  }
  EXPECT_TRUE(broker.wait_for_released(1));
}

TEST_F(BrokerClientTest, TransportFailures) {
  std::string base = "http://127.0.0.1:" + std::to_string(closed_port());
  Api api = make_api(base);
  struct Case {
    std::string path;
    std::string failure;  // the HTTP client's error, or its start
  };
  const Case cases[] = {
      {"/c/connect/init", "Request to " + base + "/c/connect/init failed: "},
      // Only a path that does not start with "/" can make the joined text unparsable.
      {":99999/x", "Request to " + base + ":99999/x failed: invalid URL: invalid port number"},
  };
  for (const Case& c : cases) {
    auto got = block_on(api.get_json<ServerResponse>(c.path, ServerResponse::deserialize));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().chain().starts_with(c.failure)) << got.error().chain();
    EXPECT_FALSE(got.error().is(ErrorKind::timed_out));

    auto posted = block_on(api.post(c.path, parse("{}")));
    ASSERT_FALSE(posted.ok());
    EXPECT_TRUE(posted.error().chain().starts_with(c.failure)) << posted.error().chain();

    auto init = block_on(api.post_json<ServerResponse>(c.path, parse("{}"), 30, ServerResponse::deserialize));
    ASSERT_FALSE(init.ok());
    EXPECT_EQ(init.error().message(), "Broker request " + c.path + " failed");
    ASSERT_NE(init.error().cause(), nullptr);
    EXPECT_TRUE(init.error().cause()->chain().starts_with(c.failure)) << init.error().chain();
  }
}

// Saves and clears every proxy variable, curl's own names included, and
// restores them afterwards.
class BrokerProxyTest : public BrokerClientTest {
 protected:
  static constexpr const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                          "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

  BrokerProxyTest() {
    for (const char* name : names) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
  }
  ~BrokerProxyTest() override {
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  FakeBroker proxy;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(BrokerProxyTest, ProxyComesFromTheListedVariablesOnly) {
  broker.script("/s/agent_config", http_reply("200 OK", "[]"));
  proxy.script("/s/agent_config", http_reply("200 OK", "[]"));
  // Direct https requests fail at once; a proxy is asked to tunnel to it.
  std::string https_authority = "localhost:" + std::to_string(closed_port());
  std::string p = proxy.url();
  struct Case {
    std::vector<std::pair<const char*, std::string>> environment;
    bool https;
    bool proxied;
  };
  const Case cases[] = {
      {{}, false, false},
      {{{"HTTP_PROXY", p}}, false, true},
      {{{"ALL_PROXY", p}}, false, true},
      {{{"http_proxy", p}}, false, false},
      {{{"all_proxy", p}}, false, false},
      {{{"HTTPS_PROXY", p}}, false, false},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "127.0.0.1"}}, false, false},
      {{{"HTTP_PROXY", p}, {"no_proxy", "127.0.0.1"}}, false, false},
      {{{"HTTP_PROXY", p}, {"NO_PROXY", "example.com"}, {"no_proxy", "127.0.0.1"}}, false, true},
      {{{"HTTPS_PROXY", p}}, true, true},
      {{{"https_proxy", p}}, true, true},
      {{{"ALL_PROXY", p}}, true, true},
      {{{"HTTP_PROXY", p}}, true, false},
  };
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.environment) setenv(name, value.c_str(), 1);
    std::string description = (c.https ? "https " : "http ") + std::to_string(c.environment.size()) + " " +
                              (c.environment.empty() ? "" : c.environment.front().first);
    size_t proxy_before = proxy.targets().size();
    size_t broker_before = broker.targets().size();
    Api api = make_api(c.https ? "https://" + https_authority : broker.url());
    auto got = block_on(api.get_json<Strings>("/s/agent_config", json::read_string_list));
    EXPECT_EQ(got.ok(), !c.https) << description;

    std::vector<std::string> seen = proxy.targets();
    ASSERT_EQ(seen.size(), proxy_before + (c.proxied ? 1 : 0)) << description;
    // A proxy is asked for the absolute URL, or to tunnel to the host.
    if (c.proxied) {
      EXPECT_EQ(seen.back(), c.https ? https_authority : url("/s/agent_config")) << description;
    }
    if (!c.https) {
      EXPECT_EQ(broker.targets().size(), broker_before + (c.proxied ? 0 : 1)) << description;
    }
    for (const auto& [name, value] : c.environment) unsetenv(name);
  }
}

}  // namespace
}  // namespace zandro::api
