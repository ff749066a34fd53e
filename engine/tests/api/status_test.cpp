#include "api/status.h"

#include <gtest/gtest.h>

#include <optional>

#include "json/read.h"
#include "json/write.h"

namespace zandro::api {
namespace {

Result<Status> status_from(std::string_view text) {
  return json::from_text(text, Status::deserialize);
}

const std::string minimal = R"("phase":"connected","message":"","peers":0,"bytesSent":1,"bytesReceived":2)";

TEST(StatusJson, InitialRecordWritesElevenKeysInOrder) {
  std::string out;
  Status::stopped().serialize(out);
  EXPECT_EQ(out, R"({"phase":"stopped","message":"","mode":null,"localIp":null,"peer":null,"peers":0,"bytesSent":0,)"
                 R"("bytesReceived":0,"connectionAttempt":0,"connectionAttemptLimit":0,"routing":null})");
}

TEST(StatusJson, FullRecordRoundTrips) {
  Status s;
  s.phase = "retrying";
  s.message =
      "Could not \"reach\" \\ broker\nGr\xc3\xbc\xc3\x9f"
      "e\x01";
  s.mode = Mode::client;
  s.localIp = "10.155.3.4";
  s.peer = "203.0.113.9:40000";
  s.peers = 3;
  s.bytesSent = UINT64_MAX;
  s.bytesReceived = 42;
  s.connectionAttempt = 2;
  s.connectionAttemptLimit = 10;
  s.routing = RoutingConfig{RoutingMode::include, {"10.0.0.0/8"}};
  std::string out;
  s.serialize(out);
  EXPECT_NE(out.find(R"("message":"Could not \"reach\" \\ broker\nGr)"), std::string::npos);
  EXPECT_NE(out.find("\\u0001"), std::string::npos);
  Status back = status_from(out).value();
  std::string again;
  back.serialize(again);
  EXPECT_EQ(again, out);
  EXPECT_EQ(back.message, s.message);
  EXPECT_EQ(back.bytesSent, UINT64_MAX);
}

TEST(StatusJson, ReadingRules) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"{" + minimal + "}", "ok"},
      {"{" + minimal + R"(,"future":{"nested":[1,{"x":null}]},"phase2":1})", "ok"},
      {R"({"phase":"unavailable","message":"","peers":0,"bytesSent":0,"bytesReceived":0})", "ok"},
      {"{" + minimal + R"(,"mode":null,"localIp":null,"peer":null,"routing":null})", "ok"},
      {"{" + minimal + R"(,"connectionAttempt":null})", "invalid type: null, expected u64 at line 1 column 100"},
      {R"({"phase":"x","bytesSent":0,"bytesReceived":0})", "missing field `message` at line 1 column 45"},
      {"{" + minimal + R"(,"phase":"connected"})", "duplicate field `phase` at line 1 column 83"},
      {"{" + minimal + R"(,"peers":-1})", "duplicate field `peers` at line 1 column 83"},
      {R"({"phase":"x","message":"","peers":-1,"bytesSent":0,"bytesReceived":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"phase":"x","message":"","peers":1.5,"bytesSent":0,"bytesReceived":0})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 37"},
      {R"({"phase":"x","message":"","peers":1e3,"bytesSent":0,"bytesReceived":0})",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 37"},
      {R"({"phase":"x","message":"","peers":"1","bytesSent":0,"bytesReceived":0})",
       "invalid type: string \"1\", expected u64 at line 1 column 37"},
      {R"({"phase":null,"message":"","peers":0,"bytesSent":0,"bytesReceived":0})",
       "invalid type: null, expected a string at line 1 column 13"},
      {R"({"phase":"x","message":"","mode":"Server","peers":0,"bytesSent":0,"bytesReceived":0})",
       "unknown variant `Server`, expected `client` or `server` at line 1 column 41"},
      {"[]", "invalid length 0, expected struct Status with 11 elements at line 1 column 2"},
      {"7", "invalid type: integer `7`, expected struct Status at line 1 column 1"},
  };
  for (const Case& tc : cases) {
    auto r = status_from(tc.text);
    EXPECT_EQ(r.ok() ? "ok" : r.error().chain(), tc.expected) << tc.text;
  }
}

TEST(StatusJson, AbsentOptionalsReadAsEmpty) {
  Status s = status_from("{" + minimal + "}").value();
  EXPECT_EQ(s.phase, "connected");
  EXPECT_FALSE(s.mode);
  EXPECT_FALSE(s.localIp);
  EXPECT_FALSE(s.peer);
  EXPECT_FALSE(s.routing);
  EXPECT_EQ(s.connectionAttempt, 0u);
  EXPECT_EQ(s.connectionAttemptLimit, 0u);
  EXPECT_EQ(s.bytesReceived, 2u);
}

TEST(ServiceStatusJson, WritesSharingThenVpnAndReadsEitherOrder) {
  ServiceStatus s;
  s.vpn.phase = "connected";
  std::string out;
  s.serialize(out);
  std::string stopped;
  Status::stopped().serialize(stopped);
  ASSERT_TRUE(out.starts_with("{\"sharing\":" + stopped + ",\"vpn\":{\"phase\":\"connected\""));

  std::string reversed = R"({"vpn":{)" + minimal + R"(},"sharing":{"phase":"listening",)" + minimal.substr(20) + "}}";
  auto r = json::from_text(reversed, ServiceStatus::deserialize).value();
  EXPECT_EQ(r.vpn.phase, "connected");
  EXPECT_EQ(r.sharing.phase, "listening");

  auto missing = json::from_text(R"({"sharing":{)" + minimal + "}}", ServiceStatus::deserialize);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("missing field `vpn`"));
  auto wrong = json::from_text("[1]", ServiceStatus::deserialize);
  EXPECT_EQ(wrong.error().message(), "invalid type: integer `1`, expected struct Status at line 1 column 2");
}

// A status message is an error chain that may quote a broker or a peer; what
// the record shows is bounded and reads back as it was written.
TEST(StatusMessage, TheChainCutToItsBoundInValidText) {
  auto repeated = [](std::string_view part, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  const struct {
    const char* what;
    Error error;
    std::optional<std::string> shown;  // when not cut
  } cases[] = {
      {"a chain", Error("Could not restore routing", Error("Route cleanup failed: No such process")),
       "Could not restore routing: Route cleanup failed: No such process"},
      {"invalid UTF-8", Error("Invalid broker response", Error("bad \xff byte")),
       "Invalid broker response: bad \uFFFD byte"},
      {"100 KiB of text", Error("Invalid broker response", Error(std::string(100 << 10, 'a'))), std::nullopt},
      {"100 KiB that JSON escapes", Error("Peer closed", Error(std::string(100 << 10, '\x1b'))), std::nullopt},
      {"100 KiB of two-byte characters", Error(repeated("\u00e9", 50 << 10)), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shown = status_message(c.error);
    EXPECT_LE(json::string_size(shown), max_message_json_size);
    if (c.shown) {
      EXPECT_EQ(shown, *c.shown);
    } else {
      ASSERT_TRUE(shown.ends_with("\u2026"));
      std::string kept = shown.substr(0, shown.size() - 3);
      EXPECT_TRUE(c.error.chain().starts_with(kept));
      // Cut at most one character and an escape short of the bound.
      EXPECT_GT(json::string_size(shown), max_message_json_size - 8);
    }
    Status s = Status::stopped();
    s.message = shown;
    std::string written;
    s.serialize(written);
    auto read = status_from(written);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(read->message, shown);
  }
}

}  // namespace
}  // namespace zandro::api
