#include "api/broker_records.h"

#include <gtest/gtest.h>

#include "json/read.h"

namespace zandro::api {
namespace {

template <class T>
std::string decode_error(std::string_view text) {
  auto r = json::from_text(text, T::deserialize);
  return r.ok() ? "ok" : r.error().chain();
}

TEST(BrokerRecords, ServerResponse) {
  auto r = json::from_text(R"( {"server":{"uuid":"u-1","local_description":"desc","extra":{"deep":[1]}},"note":null} )"
                           "\r\n",
                           ServerResponse::deserialize);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->server.uuid, "u-1");
  EXPECT_EQ(r->server.local_description, "desc");
  EXPECT_EQ(r->server.ip, "");
  EXPECT_EQ(r->server.origin_ip, "");
  EXPECT_EQ(r->server.local_ip, "");

  auto full = json::from_text(R"({"client":["d","u","198.51.100.2","198.51.100.3","10.155.1.2"]})",
                              ClientResponse::deserialize);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->client.local_ip, "10.155.1.2");
}

TEST(BrokerRecords, Refusals) {
  EXPECT_EQ(decode_error<ServerResponse>(R"({"server":{"uuid":"u","local_description":"d","ip":null}})"),
            "invalid type: null, expected a string at line 1 column 55");
  EXPECT_EQ(decode_error<ServerResponse>(R"({"server":{"uuid":"u","local_description":"d"},"server":{}})"),
            "duplicate field `server` at line 1 column 55");
  EXPECT_EQ(decode_error<ServerResponse>(R"({"server":{"uuid":"u"}})"),
            "missing field `local_description` at line 1 column 22");
  EXPECT_EQ(decode_error<ServerResponse>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(decode_error<ServerResponse>(R"({"server":{"uuid":"u","local_description":"d"}} x)"),
            "trailing characters at line 1 column 49");
  EXPECT_EQ(decode_error<ServerResponse>(R"({"server":["d"]})"),
            "invalid length 1, expected struct RemotePeer with 5 elements at line 1 column 15");
  EXPECT_EQ(decode_error<ServerResponse>(R"({"server":["d","u","","","",""]})"),
            "invalid length 6, expected fewer elements in array at line 1 column 31");
  EXPECT_EQ(decode_error<ServerResponse>("[]"),
            "invalid length 0, expected struct ServerResponse with 1 elements at line 1 column 2");
  EXPECT_EQ(decode_error<ClientResponse>("null"),
            "invalid type: null, expected struct ClientResponse at line 1 column 4");
}

TEST(BrokerRecords, AgentConfig) {
  auto c = json::from_text(
      R"({"stun_server":{"host":"stun.example","port":3478},"turn_server":{"host":"t","port":3478,"username":"","password":""}})",
      AgentConfig::deserialize);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->stun_server.host, "stun.example");
  EXPECT_EQ(c->stun_server.username, "");
  EXPECT_EQ(c->turn_server.port, 3478);
  auto arrays = json::from_text(R"([["s",1],["t",2,"u","p"]])", AgentConfig::deserialize);
  ASSERT_TRUE(arrays.ok());
  EXPECT_EQ(arrays->turn_server.password, "p");

  const std::pair<std::string, std::string> cases[] = {
      {R"({"stun_server":{"host":"s","port":1}})", "missing field `turn_server` at line 1 column 37"},
      {R"({"stun_server":{"host":"s","port":1},"turn_server":null})",
       "invalid type: null, expected struct IceServer at line 1 column 55"},
      {R"({"stun_server":{"host":"s"},"turn_server":{"host":"t","port":1}})",
       "missing field `port` at line 1 column 27"},
      {R"({"stun_server":{"host":"s","port":70000},"turn_server":{"host":"t","port":1}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 39"},
      {R"({"stun_server":["s"],"turn_server":["t",1]})",
       "invalid length 1, expected struct IceServer with 4 elements at line 1 column 20"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_error<AgentConfig>(text), expected) << text;
}

TEST(BrokerRecords, CandidateListAndNesting) {
  auto list = json::from_text(R"(["a=candidate:1 1 UDP 1 192.0.2.1 1 typ host","done"])", json::read_string_list);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(decode_error<ServerResponse>(R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}"),
            "recursion limit exceeded at line 1 column 132");
  EXPECT_FALSE(json::from_text(deep, json::read_string_list).ok());
}

TEST(BrokerRecords, InvalidBrokerResponseWrapsCause) {
  EXPECT_EQ(invalid_broker_response(Error("missing field `uuid`")).chain(),
            "Invalid broker response: missing field `uuid`");
  EXPECT_TRUE(Error::no_peers_available().is(ErrorKind::no_peers_available));
  EXPECT_EQ(Error::no_peers_available().message(), "No peers available for the selected country");
}

}  // namespace
}  // namespace zandro::api
