#include "api/audit_query.h"

#include <gtest/gtest.h>

#include "json/read.h"

namespace zandro::api {
namespace {

std::string query_result(std::string_view text) {
  auto q = json::from_text(text, Query::deserialize);
  if (!q) return q.error().chain();
  std::string out;
  q->serialize(out);
  return out;
}

TEST(QueryJson, ReadsAndWritesEveryKey) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"date":"2026-12-17"})",
       R"({"date":"2026-12-17","clientIp":null,"destinationIp":null,"port":null,"protocol":null,"sessionId":null,"cursor":null})"},
      {R"({"cursor":{"head":"0123456789abcdef","offset":18446744073709551615,"date":"d"},"sessionId":"","protocol":"tcp","port":65535,"destinationIp":"2001:DB8:0:0:0:0:0:1","clientIp":"203.0.113.7","date":"x"})",
       R"({"date":"x","clientIp":"203.0.113.7","destinationIp":"2001:db8::1","port":65535,"protocol":"tcp","sessionId":"","cursor":{"date":"d","offset":18446744073709551615,"head":"0123456789abcdef"}})"},
      {R"({"date":"d","destinationIp":"::ffff:192.0.2.1","port":0,"cursor":null})",
       R"({"date":"d","clientIp":null,"destinationIp":"::ffff:192.0.2.1","port":0,"protocol":null,"sessionId":null,"cursor":null})"},
      {R"(["d",null,"::1",80,null,"s",null])",
       R"({"date":"d","clientIp":null,"destinationIp":"::1","port":80,"protocol":null,"sessionId":"s","cursor":null})"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(query_result(text), expected) << text;
}

TEST(QueryJson, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"date":"d","clientIp":"010.0.0.1"})", "invalid IP address syntax at line 1 column 34"},
      {R"({"date":"d","clientIp":"203.0.113.7 "})", "invalid IP address syntax at line 1 column 37"},
      {R"({"date":"d","clientIp":"203.0.113.0/24"})", "invalid IP address syntax at line 1 column 39"},
      {R"({"date":"d","clientIp":"[::1]"})", "invalid IP address syntax at line 1 column 30"},
      {R"({"date":"d","clientIp":"fe80::1%eth0"})", "invalid IP address syntax at line 1 column 37"},
      {R"({"date":"d","clientIp":7})", "invalid type: integer `7`, expected a string at line 1 column 24"},
      {R"({"date":"d","port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 24"},
      {R"({"date":"d","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"date":"d","port":80.5})", "invalid type: floating point `80.5`, expected u16 at line 1 column 23"},
      {R"({"date":"d","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"({"Date":"d"})",
       "unknown field `Date`, expected one of `date`, `clientIp`, `destinationIp`, `port`, `protocol`, `sessionId`, "
       "`cursor` at line 1 column 7"},
      {R"({"date":"d","limit":5})",
       "unknown field `limit`, expected one of `date`, `clientIp`, `destinationIp`, `port`, `protocol`, "
       "`sessionId`, `cursor` at line 1 column 19"},
      {R"({"date":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"date":"d","cursor":{}})", "missing field `date` at line 1 column 23"},
      {R"({"date":"d","date":"d"})", "duplicate field `date` at line 1 column 18"},
      {R"(["d",null,null,null,null,null])",
       "invalid length 6, expected struct Query with 7 elements at line 1 column 30"},
      {R"(["d",null,null,null,null,null,null,null])",
       "invalid length 8, expected fewer elements in array at line 1 column 40"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(query_result(text), expected) << text;
}

std::string page_result(std::string_view text) {
  auto p = json::from_text(text, Page::deserialize);
  if (!p) return p.error().chain();
  std::string out;
  p->serialize(out);
  return out;
}

TEST(PageJson, ReadingAndWriting) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"records":[],"skipped":12})", R"({"records":[],"nextCursor":null,"skipped":12})"},
      {R"({"skipped":0,"extra":[1],"records":[{"z":1,"a":{"y":true,"b":null}},"x",3],"nextCursor":{"date":"d","offset":9,"head":"h"}})",
       R"({"records":[{"a":{"b":null,"y":true},"z":1},"x",3],"nextCursor":{"date":"d","offset":9,"head":"h"},"skipped":0})"},
      {R"([[],null,1])", R"({"records":[],"nextCursor":null,"skipped":1})"},
      {R"({"records":[],"nextCursor":{"date":"d","offset":9,"head":"h","x":1},"skipped":0})",
       "unknown field `x`, expected one of `date`, `offset`, `head` at line 1 column 64"},
      {R"({"records":[]})", "missing field `skipped` at line 1 column 14"},
      {R"({"skipped":0})", "missing field `records` at line 1 column 13"},
      {R"({"records":{},"skipped":0})", "invalid type: map, expected a sequence at line 1 column 13"},
      {R"([[],null])", "invalid length 2, expected struct Page with 3 elements at line 1 column 9"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(page_result(text), expected) << text;
}

TEST(CursorJson, LargestOffsetRoundTrips) {
  Cursor c{"2026-12-17", UINT64_MAX, "0123456789abcdef"};
  std::string out;
  c.serialize(out);
  EXPECT_EQ(out, R"({"date":"2026-12-17","offset":18446744073709551615,"head":"0123456789abcdef"})");
  EXPECT_EQ(json::from_text(out, Cursor::deserialize).value().offset, UINT64_MAX);
}

}  // namespace
}  // namespace zandro::api
