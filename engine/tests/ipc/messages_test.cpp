#include "ipc/messages.h"

#include "json/read.h"

#include <gtest/gtest.h>

namespace zandro::ipc {
namespace {

const std::string config =
    R"({"mode":"client","country":"NN","mtu":1350,"apiUrl":"https://b.example","routing":{"mode":"all","cidrs":[]}})";

std::string request_kind(std::string_view line) {
  auto r = Request::parse(line);
  return r.ok() ? std::string(r->tag()) : "invalid: " + r.error().chain();
}

TEST(RequestLine, ReadingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"command\":\"status\"}\n", "status"},
      {"  {\"command\":\"watch\"}\r\n", "watch"},
      {"{\"command\":\"status\",\"extra\":{\"x\":[1]}}\n", "status"},
      {"{\"config\":" + config + ",\"command\":\"connect\"}\n", "connect"},
      {"{\"command\":\"connectSplit\",\"config\":" + config + "}\n", "connectSplit"},
      {"{\"command\":\"connectApps\",\"config\":" + config + "}\n", "connectApps"},
      {"{\"command\":\"auditQuery\",\"query\":{\"date\":\"2026-12-17\"}}\n", "auditQuery"},
      {"{\"command\":\"prepareApp\",\"config\":5}\n", "prepareApp"},
      {"{\"command\":\"disconnect\"}\n", "disconnect"},
      {"{\"command\":\"diagnostics\"}\n", "diagnostics"},
      {"\n", "invalid: EOF while parsing a value at line 2 column 0"},
      {"{\"command\":\"status\"} x\n", "invalid: trailing characters at line 1 column 22"},
      {"{}\n", "invalid: missing field `command` at line 1 column 2"},
      {"{\"command\":\"status\",\"command\":\"status\"}\n", "invalid: duplicate field `command` at line 1 column 29"},
      {"{\"command\":\"Status\"}\n",
       "invalid: unknown variant `Status`, expected one of `status`, `watch`, `diagnostics`, `auditQuery`, `connect`, "
       "`connectSplit`, `connectApps`, `prepareApp`, `disconnect` at line 1 column 19"},
      {"{\"command\":1}\n", "invalid: invalid type: integer `1`, expected variant identifier at line 1 column 12"},
      {"{\"command\":\"connect\"}\n", "invalid: missing field `config` at line 1 column 21"},
      {"{\"command\":\"connect\",\"config\":" + config + ",\"x\":1}\n",
       "invalid: unknown field `x`, expected `config` at line 1 column 142"},
      {"{\"command\":\"connect\",\"config\":" + config + ",\"config\":" + config + "}\n",
       "invalid: duplicate field `config` at line 1 column 147"},
      {"{\"command\":\"connect\",\"config\":null}\n",
       "invalid: invalid type: null, expected struct EngineConfig at line 1 column 34"},
      {"{\"command\":\"auditQuery\",\"query\":{\"date\":\"d\",\"limit\":1}}\n",
       "invalid: unknown field `limit`, expected one of `date`, `clientIp`, `destinationIp`, `port`, `protocol`, "
       "`sessionId`, `cursor` at line 1 column 51"},
      {"\"status\"\n",
       "invalid: invalid type: string \"status\", expected internally tagged enum Request at line 1 column 8"},
      {"[\"status\"]\n",
       "invalid: invalid type: sequence, expected internally tagged enum Request at line 1 column 10"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(request_kind(line), expected) << line;
}

TEST(RequestLine, NestingLimitCountsTheMessageObject) {
  auto nested = [](int levels) {
    // The message object is level 1; the query's date value holds the rest.
    return "{\"command\":\"status\",\"x\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}\n";
  };
  EXPECT_EQ(request_kind(nested(127)), "status");
  EXPECT_NE(request_kind(nested(128)), "status");
}

TEST(ResponseLine, ReadingRules) {
  auto kind = [](std::string_view line) {
    auto r = Response::parse(line);
    return r.ok() ? std::string(r->tag()) : "invalid: " + r.error().chain();
  };
  EXPECT_EQ(kind("{\"type\":\"accepted\",\"x\":1}\n"), "accepted");
  EXPECT_EQ(kind("{\"message\":\"no\",\"type\":\"error\",\"extra\":true}\n"), "error");
  EXPECT_EQ(kind("{\"type\":\"diagnostics\",\"log\":\"line\\n\"}\n"), "diagnostics");
  EXPECT_EQ(kind("{\"type\":\"auditPage\",\"page\":{\"records\":[],\"skipped\":0}}\n"), "auditPage");
  EXPECT_EQ(kind("{\"type\":\"error\"}\n"), "invalid: missing field `message` at line 1 column 16");
  EXPECT_EQ(kind("{\"type\":\"error\",\"message\":null}\n"),
            "invalid: invalid type: null, expected a string at line 1 column 30");
  EXPECT_EQ(kind("{\"type\":\"status\",\"status\":{}}\n"), "invalid: missing field `sharing` at line 1 column 28");
}

TEST(MessageWriting, CompactTagFirst) {
  std::string out;
  Request{Request::Status{}}.serialize(out);
  EXPECT_EQ(out, R"({"command":"status"})");
  EXPECT_EQ(out.size(), 20u);
  out.clear();
  Response{Response::Accepted{}}.serialize(out);
  EXPECT_EQ(out, R"({"type":"accepted"})");
  EXPECT_EQ(out.size(), 19u);
  out.clear();
  Response{Response::Error{"VPN is \"busy\"\n"}}.serialize(out);
  EXPECT_EQ(out, R"({"type":"error","message":"VPN is \"busy\"\n"})");
  out.clear();
  Request{Request::AuditQuery{api::Query{"2026-12-17", {}, {}, {}, {}, {}, {}}}}.serialize(out);
  EXPECT_EQ(out, R"({"command":"auditQuery","query":{"date":"2026-12-17","clientIp":null,"destinationIp":null,)"
                 R"("port":null,"protocol":null,"sessionId":null,"cursor":null}})");
  out.clear();
  Response{Response::Status{api::ServiceStatus{}}}.serialize(out);
  EXPECT_TRUE(out.starts_with(R"({"type":"status","status":{"sharing":{"phase":"stopped",)"));
}

TEST(MessageWriting, EveryKindReadsBack) {
  api::EngineConfig c = json::from_text(config, api::EngineConfig::deserialize).value();
  const Request requests[] = {
      {Request::Status{}},       {Request::Watch{}},      {Request::Diagnostics{}},
      {Request::AuditQuery{}},   {Request::Connect{c}},   {Request::ConnectSplit{c}},
      {Request::ConnectApps{c}}, {Request::PrepareApp{}}, {Request::Disconnect{}},
  };
  for (const Request& r : requests) {
    std::string out;
    r.serialize(out);
    auto back = Request::parse(out + "\n");
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(back->kind.index(), r.kind.index());
    std::string again;
    back->serialize(again);
    EXPECT_EQ(again, out);
  }
}

}  // namespace
}  // namespace zandro::ipc
