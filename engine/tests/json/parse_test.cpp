#include "json/parse.h"

#include <gtest/gtest.h>

namespace zandro::json {
namespace {

struct ParseFailure {
  std::string text;
  std::string message;
};

TEST(JsonParse, RefusesMalformedTextWithPosition) {
  const ParseFailure cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trve", "expected ident at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonParse, KeepsNumberClassesAndText) {
  auto v = parse("[0, 18446744073709551615, -1, 1.5, 1e3, -0]").value();
  ASSERT_EQ(v.items.size(), 6u);
  EXPECT_EQ(v.items[0].number_class, NumberClass::unsigned_integer);
  EXPECT_EQ(v.items[1].text, "18446744073709551615");
  EXPECT_EQ(v.items[2].number_class, NumberClass::negative_integer);
  EXPECT_EQ(v.items[3].number_class, NumberClass::fraction_or_exponent);
  EXPECT_EQ(v.items[4].number_class, NumberClass::fraction_or_exponent);
  EXPECT_EQ(v.items[5].number_class, NumberClass::negative_integer);
}

TEST(JsonParse, DecodesEscapesAndKeepsUtf8) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é")").value();
  EXPECT_EQ(v.text, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
  EXPECT_EQ(parse(R"("\u0000")").value().text, std::string(1, '\0'));
}

TEST(JsonParse, KeepsRepeatedKeysInOrder) {
  auto v = parse(R"({"a":1,"b":2,"a":3})").value();
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[2].key, "a");
  EXPECT_EQ(v.members[2].value.text, "3");
}

TEST(JsonParse, NestingLimitIs127Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(127)).ok());
  auto r = parse(nested(128));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(parse(objects).ok());
  // Deep input far beyond the limit is refused without exhausting the stack.
  EXPECT_FALSE(parse(nested(100000)).ok());
}

TEST(JsonParse, AcceptsSurroundingWhiteSpaceOnly) {
  EXPECT_TRUE(parse(" \t\r\n{}\r\n").ok());
  EXPECT_FALSE(parse("{}\v").ok());
  EXPECT_FALSE(parse("\xef\xbb\xbf{}").ok());
}

}  // namespace
}  // namespace zandro::json
