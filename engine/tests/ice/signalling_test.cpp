#include "ice/signalling.h"

#include <gtest/gtest.h>

#include <string>

namespace zandro::ice {
namespace {

template <class T>
std::string outcome(const Result<T>& r) {
  if (!r.ok()) return r.error().chain();
  if constexpr (std::is_same_v<T, std::string>) {
    return "value " + r.value();
  } else {
    return "ok";
  }
}

TEST(SdpAttribute, FirstLineWithThePrefixDecides) {
  const std::string v256(256, 'v');
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a=ice-ufrag:abc\r\n", "value abc"},
      {"a=ice-ufrag:abc", "value abc"},
      {"v=0\na=ice-ufrag:abc\na=ice-pwd:p\n", "value abc"},
      {"  \t a=ice-ufrag:abc \t\r\n", "value abc"},
      // Unicode white space around the line is trimmed too.
      {"\xC2\xA0"
       "a=ice-ufrag:abc\xE3\x80\x80\r\n",
       "value abc"},
      {"a=ice-ufrag:a b\r\n", "Invalid ICE credentials"},
      {"a=ice-ufrag:a\tb\r\n", "Invalid ICE credentials"},
      {"a=ice-ufrag:a\xE2\x80\x89"
       "b\r\n",
       "Invalid ICE credentials"},
      {"a=ice-ufrag:\r\n", "Invalid ICE credentials"},
      {"a=ice-ufrag:   \r\n", "Invalid ICE credentials"},
      {"a=ice-ufrag:" + v256, "value " + v256},
      {"a=ice-ufrag:" + v256 + "w", "Invalid ICE credentials"},
      // Later lines never count, even when the first is invalid.
      {"a=ice-ufrag:bad value\na=ice-ufrag:good\n", "Invalid ICE credentials"},
      {"a=ice-ufrag:first\na=ice-ufrag:second\n", "value first"},
      // Non-ASCII bytes that are not white space belong to the value.
      {"a=ice-ufrag:\xC3\xBC\n", "value \xC3\xBC"},
      {"a=ice-pwd:abc\r\n", "Missing ICE credentials"},
      {"A=ICE-UFRAG:abc\r\n", "Missing ICE credentials"},
      {"x a=ice-ufrag:abc\r\n", "Missing ICE credentials"},
      {"", "Missing ICE credentials"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(sdp_attribute(c.text, "a=ice-ufrag:")), c.expected) << c.text;
}

TEST(RemoteCredentials, BothValuesOrTheFirstProblem) {
  struct Case {
    std::string text;
    std::string expected;  // "ufrag/password" or the error
  };
  const Case cases[] = {
      {"a=ice-ufrag:u\r\na=ice-pwd:p\r\na=ice-options:trickle\r\n", "u/p"},
      {"a=ice-pwd:p\na=ice-ufrag:u\n", "u/p"},
      {"a=ice-pwd:p\n", "Missing ICE credentials"},
      {"a=ice-ufrag:u\n", "Missing ICE credentials"},
      {"a=ice-ufrag:u\na=ice-pwd:p q\n", "Invalid ICE credentials"},
      // The username fragment is read first.
      {"a=ice-ufrag:\na=ice-pwd:\n", "Invalid ICE credentials"},
      {"nothing\n", "Missing ICE credentials"},
  };
  for (const Case& c : cases) {
    auto credentials = parse_remote_credentials(c.text);
    std::string got = credentials ? credentials->ufrag + "/" + credentials->password : credentials.error().chain();
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

TEST(RemoteCredentials, DescriptionSizeLimit) {
  std::string head = "a=ice-ufrag:u\na=ice-pwd:p\n";
  std::string at_limit = head + std::string(max_remote_description - head.size(), 'x');
  EXPECT_TRUE(parse_remote_credentials(at_limit).ok());
  auto over = parse_remote_credentials(at_limit + "x");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().chain(), "Remote SDP too large");
}

TEST(CandidateText, PrefixesAndBlanksAreOptional) {
  const std::string bare = "1 1 UDP 2015363327 192.0.2.7 48453 typ host";
  for (const std::string& line : {"a=candidate:" + bare, "candidate:" + bare, bare, "  a=candidate:" + bare + " \r\n",
                                  "a=a=candidate:candidate:" + bare, "\t" + bare}) {
    EXPECT_EQ(bare_candidate(line), bare) << line;
  }
  // Only the leading prefixes go, in their order.
  EXPECT_EQ(bare_candidate("candidate:a=" + bare), "a=" + bare);
}

TEST(NoConnectionError, SaysWhetherThePeerSentCandidates) {
  EXPECT_EQ(no_connection_error(0).chain(), "Peer did not provide any ICE candidates");
  EXPECT_EQ(no_connection_error(1).chain(), "Could not establish an ICE connection to the peer");
  EXPECT_EQ(no_connection_error(7).chain(), "Could not establish an ICE connection to the peer");
}

}  // namespace
}  // namespace zandro::ice
