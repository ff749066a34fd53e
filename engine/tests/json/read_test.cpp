#include "json/read.h"

#include <gtest/gtest.h>

namespace zandro::json {
namespace {

struct Pair {
  std::string name;
  uint16_t port = 0;
  std::string note = "default";
  std::optional<std::string> tag;
};

Result<Pair> read_pair(const Value& v, UnknownKeys unknown) {
  Pair p;
  TRY(read_record(v, "struct Pair",
                  {
                      {"name", Presence::required,
                       [&](const Value& f) -> Result<void> {
                         p.name = TRY(read_string(f));
                         return success();
                       }},
                      {"port", Presence::required,
                       [&](const Value& f) -> Result<void> {
                         p.port = TRY(read_u16(f));
                         return success();
                       }},
                      {"tag", Presence::optional,
                       [&](const Value& f) -> Result<void> {
                         p.tag = TRY(read_optional<std::string>(f, read_string));
                         return success();
                       }},
                      {"note", Presence::defaulted,
                       [&](const Value& f) -> Result<void> {
                         p.note = TRY(read_string(f));
                         return success();
                       }},
                  },
                  unknown));
  return p;
}

Result<Pair> pair_from(std::string_view text, UnknownKeys unknown = UnknownKeys::refuse) {
  return from_text(text, [&](const Value& v) { return read_pair(v, unknown); });
}

TEST(JsonRecord, ReadsObjectAndArrayForms) {
  auto p = pair_from(R"({"port":80,"name":"a"})").value();
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.port, 80);
  EXPECT_FALSE(p.tag);
  EXPECT_EQ(p.note, "default");
  p = pair_from(R"(["b",443,"t","n"])").value();
  EXPECT_EQ(p.tag, "t");
  EXPECT_EQ(p.note, "n");
  p = pair_from(R"(["b",443,null])").value();
  EXPECT_FALSE(p.tag);
  EXPECT_EQ(p.note, "default");
}

TEST(JsonRecord, RefusalsNameTheFault) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"a"})", "missing field `port` at line 1 column 12"},
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"name":"a","name":"a","port":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a","port":1,"x":{}})",
       "unknown field `x`, expected one of `name`, `port`, `tag`, `note` at line 1 column 24"},
      {R"({"name":1,"port":1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"name":null,"port":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a","port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 24"},
      {R"({"name":"a","port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 21"},
      {R"({"name":"a","port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":1e3})", "invalid type: floating point `1e3`, expected u16 at line 1 column 22"},
      {R"({"name":"a","port":"80"})", "invalid type: string \"80\", expected u16 at line 1 column 23"},
      {R"("pair")", "invalid type: string \"pair\", expected struct Pair at line 1 column 6"},
      {R"(["b"])", "invalid length 1, expected struct Pair with 4 elements at line 1 column 5"},
      {R"(["b",1])", "invalid length 2, expected struct Pair with 4 elements at line 1 column 7"},
      {R"(["b",1,null,"n",5])", "invalid length 5, expected fewer elements in array at line 1 column 18"},
  };
  for (const auto& [text, message] : cases) {
    auto r = pair_from(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// The values come from outside; a refusal quotes at most a few hundred bytes
// of one, cut before a whole character.
TEST(JsonRecord, RefusalsQuoteOnlyTheStartOfALongValue) {
  auto repeated = [](std::string_view part, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  const std::string big(100 << 10, 'x');
  const std::string cut = std::string(253, 'x') + "\u2026";
  const std::pair<std::string, std::string> cases[] = {
      {"\"" + big + "\"", "invalid type: string \"" + cut + "\", expected struct Pair at "},
      {R"({"name":"a","port":1,")" + big + R"(":1})", "unknown field `" + cut + "`, expected one of "},
      {R"({"name":"a","port":)" + std::string(100 << 10, '9') + "}",
       "invalid value: integer `" + std::string(253, '9') + "\u2026`, expected u16 at "},
      // Two-byte characters from byte 252 on: the cut at 253 falls inside one.
      {"\"" + std::string(252, 'x') + repeated("\u00e9", 100) + "\"",
       "invalid type: string \"" + std::string(252, 'x') + "\u2026\", expected struct Pair at "},
  };
  for (const auto& [text, start] : cases) {
    auto r = pair_from(text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(start)) << r.error().message().substr(0, 400);
    EXPECT_LT(r.error().message().size(), 400u);
  }
}

TEST(JsonRecord, SkipsUnknownKeysWhenAsked) {
  auto p = pair_from(R"({"x":[1,{"y":2}],"name":"a","x":3,"port":1})", UnknownKeys::skip);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->name, "a");
}

TEST(JsonVariant, ReadsTextAndOneKeyObject) {
  static constexpr std::string_view names[] = {"client", "server"};
  auto read = [](std::string_view text) {
    return from_text(text, [](const Value& v) { return read_variant(v, "enum Mode", names); });
  };
  EXPECT_EQ(read(R"("server")").value(), 1u);
  EXPECT_EQ(read(R"({"client":null})").value(), 0u);
  EXPECT_EQ(read(R"("Client")").error().message(),
            "unknown variant `Client`, expected `client` or `server` at line 1 column 8");
  EXPECT_EQ(read(R"({"client":1})").error().message(),
            "invalid type: integer `1`, expected unit variant at line 1 column 11");
  EXPECT_EQ(read("3").error().message(), "invalid type: integer `3`, expected enum Mode at line 1 column 1");
  EXPECT_FALSE(read(R"({"client":null,"server":null})").ok());
}

TEST(JsonNumbers, U64Limits) {
  auto read = [](std::string_view text) { return from_text(text, read_u64); };
  EXPECT_EQ(read("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(read("18446744073709551616").error().message(),
            "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20");
  EXPECT_FALSE(read("-0").ok());
}

}  // namespace
}  // namespace zandro::json
