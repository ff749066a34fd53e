#include "json/write.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace zandro::json {
namespace {

TEST(JsonWrite, EscapesAsSpecified) {
  std::string out;
  static constexpr char raw[] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9";
  write_string(out, std::string_view(raw, sizeof raw - 1));
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"");
}

TEST(JsonWrite, StringRoundTripsEveryByteValueBelow0x80) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  std::string out;
  write_string(out, all);
  EXPECT_EQ(parse(out).value().text, all);
}

TEST(JsonWrite, GenericValueSortsKeysByByteAndKeepsLastOfRepeated) {
  auto v = parse(R"({"b":1,"a":{"z":[1.5e3,null,true],"\u00e9":0,"Z":2},"b":"last"})").value();
  std::string out;
  write_value(out, v);
  EXPECT_EQ(out, "{\"a\":{\"Z\":2,\"z\":[1.5e3,null,true],\"\xc3\xa9\":0},\"b\":\"last\"}");
}

TEST(JsonWrite, ObjectWriterIsCompact) {
  std::string out;
  ObjectWriter w(out);
  write_u64(w.key("n"), 7);
  write_null(w.key("x"));
  w.end();
  EXPECT_EQ(out, R"({"n":7,"x":null})");
}

}  // namespace
}  // namespace zandro::json
