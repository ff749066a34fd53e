#include "url/url.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zandro::url {
namespace {

using std::nullopt;

// What a successful parse must give; the href checks every other component.
struct Parsed {
  std::string input;
  std::string href;
  std::optional<std::string> host;
  std::optional<uint16_t> port = nullopt;
};

void expect_parses(const Parsed& c) {
  SCOPED_TRACE(c.input);
  auto r = parse(c.input);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->href(), c.href);
  EXPECT_EQ(r->host, c.host);
  EXPECT_EQ(r->port, c.port);
}

TEST(UrlParse, SerialisesHostsCanonically) {
  const Parsed cases[] = {
      {"HTTPS://LOCALHOST/", "https://localhost/", "localhost"},
      {"http://localhost./", "http://localhost./", "localhost."},
      {"http://ExAmPlE.CoM", "http://example.com/", "example.com"},
      {"http://%41.com", "http://a.com/", "a.com"},
      {"  https://a.b/  ", "https://a.b/", "a.b"},
      {"\x01\x1f https://a.b/ \x7f", "https://a.b/%20%7F", "a.b"},  // DEL is not stripped, nor the space before it
      {"ht\ttp://a\n.b/\r", "http://a.b/", "a.b"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, ReadsEveryIpv4Spelling) {
  const Parsed cases[] = {
      {"http://127.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0x7f.1", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0177.0.0.1", "http://127.0.0.1/", "127.0.0.1"},
      {"http://0X7F.0.0.01", "http://127.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://4294967295", "http://255.255.255.255/", "255.255.255.255"},
      {"http://0x", "http://0.0.0.0/", "0.0.0.0"},
      {"http://1.2.3.4.", "http://1.2.3.4/", "1.2.3.4"},
      {"http://1.2.65535", "http://1.2.255.255/", "1.2.255.255"},
      {"http://%31.%32.%33.%34", "http://1.2.3.4/", "1.2.3.4"},
      {"http://00000000000000000000000000000000000000000000000001/", "http://0.0.0.1/", "0.0.0.1"},
      // Not ending in a number, so a domain after all.
      {"http://1.2.3.4../", "http://1.2.3.4../", "1.2.3.4.."},
      {"http://09.foo", "http://09.foo/", "09.foo"},
      {"http://0x7g", "http://0x7g/", "0x7g"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, WritesIpv6Compressed) {
  const Parsed cases[] = {
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", "[::1]"},
      {"http://[::]/", "http://[::]/", "[::]"},
      {"http://[1:0::]/", "http://[1::]/", "[1::]"},
      {"http://[0:0:1:0:0:1:0:0]", "http://[::1:0:0:1:0:0]/", "[::1:0:0:1:0:0]"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/", "[1:0:0:2::3]"},
      {"http://[1:0:2:0:3:0:4:0]", "http://[1:0:2:0:3:0:4:0]/", "[1:0:2:0:3:0:4:0]"},
      {"http://[ABCD:00EF::0]", "http://[abcd:ef::]/", "[abcd:ef::]"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "[::ffff:102:304]"},
      {"http://[1:2:3:4:5:6:255.255.255.255]", "http://[1:2:3:4:5:6:ffff:ffff]/", "[1:2:3:4:5:6:ffff:ffff]"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", 8080},
      {"foo://[::1]/", "foo://[::1]/", "[::1]"},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, ConvertsInternationalDomains) {
  const Parsed cases[] = {
      {"https://münchen.de", "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
      {"https://MÜNCHEN.de", "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
      {"https://mu\xcc\x88nchen.de", "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},  // decomposed ü
      {"https://faß.de", "https://xn--fa-hia.de/", "xn--fa-hia.de"},
      {"https://%C3%BC.de", "https://xn--tda.de/", "xn--tda.de"},
      {"https://XN--MNCHEN-3YA.de", "https://xn--mnchen-3ya.de/", "xn--mnchen-3ya.de"},
      {"https://例え.テスト/", "https://xn--r8jz45g.xn--zckzah/", "xn--r8jz45g.xn--zckzah"},
      {"https://ü。de", "https://xn--tda.de/", "xn--tda.de"},
      {"https://ＥＸＡＭＰＬＥ.com", "https://example.com/", "example.com"},
      {"https://ü.-x_y", "https://xn--tda.-x_y/", "xn--tda.-x_y"},
      // DNS length limits do not apply to URLs, not even next to an international label.
      {"https://" + std::string(70, 'a') + ".ü.de", "https://" + std::string(70, 'a') + ".xn--tda.de/",
       std::string(70, 'a') + ".xn--tda.de"},
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.1", "https://127.0.0.1/", "127.0.0.1"},  // full-width digits
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, KeepsPortsOtherThanTheDefault) {
  const Parsed cases[] = {
      {"http://a:80/", "http://a/", "a"},
      {"http://a:0080", "http://a/", "a"},
      {"https://a:443", "https://a/", "a"},
      {"ws://a:80", "ws://a/", "a"},
      {"wss://a:443", "wss://a/", "a"},
      {"ftp://a:21", "ftp://a/", "a"},
      {"http://a:443", "http://a:443/", "a", 443},
      {"https://a:80", "https://a:80/", "a", 80},
      {"http://a:0", "http://a:0/", "a", 0},
      {"http://a:65535", "http://a:65535/", "a", 65535},
      {"http://a:", "http://a/", "a"},
      {"foo://a:80", "foo://a:80", "a", 80},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, ResolvesDotSegments) {
  const Parsed cases[] = {
      {"http://a/b/../c", "http://a/c", "a"},
      {"http://a/b/./c", "http://a/b/c", "a"},
      {"http://a/b/%2e%2E/c", "http://a/c", "a"},
      {"http://a/b/.%2e/c/%2e", "http://a/c/", "a"},
      {"http://a/../../..", "http://a/", "a"},
      {"http://a/b/..", "http://a/", "a"},
      {"http://a/b/.", "http://a/b/", "a"},
      {"http://a/b\\..\\c", "http://a/c", "a"},
      {"http://a/...", "http://a/...", "a"},
      {"http://a/%2e%2e%2f", "http://a/%2e%2e%2f", "a"},
      {"foo://a/b/../c", "foo://a/c", "a"},
      {"foo://a/b\\..\\c", "foo://a/b\\..\\c", "a"},
      {"foo:/a/../..//b", "foo:/.//b", nullopt},
      // ".." on an empty path still leaves an empty segment (Node 20 leaves none).
      {"foo://h/..", "foo://h/", "h"},
      {"foo:/..", "foo:/", nullopt},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, HandlesFileUrls) {
  const Parsed cases[] = {
      {"file:///etc/hosts", "file:///etc/hosts", ""},
      {"file://localhost/x", "file:///x", ""},
      {"FILE://LOCALHOST", "file:///", ""},
      {"file://server/share", "file://server/share", "server"},
      {"file:x", "file:///x", ""},
      {"file:\\\\server\\share", "file://server/share", "server"},
      {"file://C:/x", "file:///C:/x", ""},
      {"file://c|/x", "file:///c:/x", ""},
      {"file:/C|/../x", "file:///C:/x", ""},
      {"file:///C:/../..", "file:///C:/", ""},
      // Only a whole segment is a drive that ".." cannot leave (Node 20 keeps these).
      {"file:///C:x/..", "file:///", ""},
      {"file:u:p@h/..", "file:///", ""},
      {"file://host/C|/x", "file://host/C:/x", "host"},
      {"file:///x/C|/y", "file:///x/C|/y", ""},
      {"file:///a?q#f", "file:///a?q#f", ""},
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, SplitsUserinfoAtTheLastAtSign) {
  struct Case {
    std::string input;
    std::string username;
    std::optional<std::string> password;
    std::string href;
  };
  const Case cases[] = {
      {"http://user:pass@h/", "user", "pass", "http://user:pass@h/"},
      {"http://a@b@c/", "a%40b", nullopt, "http://a%40b@c/"},
      {"http://a:b:c@d/", "a", "b%3Ac", "http://a:b%3Ac@d/"},
      {"http://a:b@c:d@e/", "a", "b%40c%3Ad", "http://a:b%40c%3Ad@e/"},
      {"http://:@h/", "", nullopt, "http://h/"},
      {"http://:p@h/", "", "p", "http://:p@h/"},
      {"http://u:@h/", "u", nullopt, "http://u@h/"},
      {"http://ü ;=[]^|@h/", "%C3%BC%20%3B%3D%5B%5D%5E%7C", nullopt, "http://%C3%BC%20%3B%3D%5B%5D%5E%7C@h/"},
      {"foo://u:p@h", "u", "p", "foo://u:p@h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->username, c.username);
    EXPECT_EQ(r->password, c.password);
    EXPECT_EQ(r->href(), c.href);
  }
}

TEST(UrlParse, EncodesEachComponentWithItsOwnSet) {
  const Parsed cases[] = {
      {"http://h/ \"<>`#{}?", "http://h/%20%22%3C%3E%60#{}?", "h"},
      {"http://h/?a b\"#<>'`", "http://h/?a%20b%22#%3C%3E'%60", "h"},
      {"foo://h/?'", "foo://h/?'", "h"},
      {"http://h/?'", "http://h/?%27", "h"},
      {"http://h/ü?ü#ü", "http://h/%C3%BC?%C3%BC#%C3%BC", "h"},
      {"http://h/%zz%4", "http://h/%zz%4", "h"},
      {"foo://ü/", "foo://%C3%BC/", "%C3%BC"},
      {"foo://a%20b", "foo://a%20b", "a%20b"},
      {"http://h/\xff\xfe", "http://h/%EF%BF%BD%EF%BF%BD", "h"},  // invalid UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) expect_parses(c);
}

TEST(UrlParse, KeepsOpaqueAndHostlessPaths) {
  struct Case {
    std::string input;
    std::string scheme;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string href;
  };
  const Case cases[] = {
      {"mailto:Joe@Example.COM", "mailto", "Joe@Example.COM", nullopt, nullopt, "mailto:Joe@Example.COM"},
      {"a:b c?d e#f g", "a", "b c", "d%20e", "f%20g", "a:b c?d%20e#f%20g"},
      {"data:,\x01\x7f", "data", ",%01%7F", nullopt, nullopt, "data:,%01%7F"},
      {"x:", "x", "", nullopt, nullopt, "x:"},
      {"x:?#", "x", "", "", "", "x:?#"},
      {"Web+Demo.1-2:/p/./q", "web+demo.1-2", "/p/q", nullopt, nullopt, "web+demo.1-2:/p/q"},
      {"x:/.//p", "x", "//p", nullopt, nullopt, "x:/.//p"},
      {"x://h", "x", "", nullopt, nullopt, "x://h"},
      {"x:///", "x", "/", nullopt, nullopt, "x:///"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = parse(c.input);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->scheme, c.scheme);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->fragment, c.fragment);
    EXPECT_EQ(r->href(), c.href);
  }
}

TEST(UrlParse, RefusesWithTheReason) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"example.com", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"//a/b", "relative URL without a base"},
      {"1http://a", "relative URL without a base"},
      {"ht tp://a", "relative URL without a base"},
      {"http", "relative URL without a base"},
      {"http:///", "empty host"},
      {"https://", "empty host"},
      {"http://user@/", "empty host"},
      {"http://:80/", "empty host"},
      {"foo://:80/", "empty host"},
      {"foo://u@", "empty host"},
      {"http://a:99999", "invalid port number"},
      {"http://a:65536", "invalid port number"},
      {"http://a:8x", "invalid port number"},
      {"http://a:-1", "invalid port number"},
      {"http://[::1]:b", "invalid port number"},
      {"http://1.2.3.256", "invalid IPv4 address"},
      {"http://1.2.3.4.5", "invalid IPv4 address"},
      {"http://256.1", "invalid IPv4 address"},
      {"http://1.16777216", "invalid IPv4 address"},
      {"http://0x100000000", "invalid IPv4 address"},
      {"http://4294967296", "invalid IPv4 address"},
      {"http://09", "invalid IPv4 address"},
      {"http://foo.09", "invalid IPv4 address"},
      {"http://foo.0x", "invalid IPv4 address"},
      {"http://1..2", "invalid IPv4 address"},
      {"http://ü.1", "invalid IPv4 address"},
      {"http://[::1", "invalid IPv6 address"},
      {"http://[::1]x", "invalid IPv6 address"},
      {"http://[]", "invalid IPv6 address"},
      {"http://[:1]", "invalid IPv6 address"},
      {"http://[1:::2]", "invalid IPv6 address"},
      {"http://[1::2::3]", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]", "invalid IPv6 address"},
      {"http://[1:]", "invalid IPv6 address"},
      {"http://[12345::]", "invalid IPv6 address"},
      {"http://[::1.2.3]", "invalid IPv6 address"},
      {"http://[::1.2.3.4.5]", "invalid IPv6 address"},
      {"http://[::01.2.3.4]", "invalid IPv6 address"},
      {"http://[::1.2.3.256]", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]", "invalid IPv6 address"},
      {"http://[::1%25eth0]", "invalid IPv6 address"},
      {"foo://[x]", "invalid IPv6 address"},
      {"http://a b/", "invalid domain character"},
      {"http://a<b", "invalid domain character"},
      {"http://a^b", "invalid domain character"},
      {"http://a%00b", "invalid domain character"},
      {"http://a%25b", "invalid domain character"},
      {"http://a%2Fb", "invalid domain character"},
      {"http://a\x7f", "invalid domain character"},
      {"http://ü%00x", "invalid domain character"},
      {"http://＜.com", "invalid domain character"},  // full-width "<" maps to "<"
      {"foo://a b", "invalid domain character"},
      {"foo://a|b", "invalid domain character"},
      {"https://xn--a.de", "invalid international domain name"},
      {"https://xn--.de", "invalid international domain name"},
      {"https://a\xe2\x80\x8c"
       "b.com",
       "invalid international domain name"},                       // a joiner where none may be
      {"https://\xc2\xad/", "invalid international domain name"},  // maps to nothing
      {"https://\xff/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input << " gave " << r->href();
    EXPECT_EQ(r.error().message(), c.message) << c.input;
  }
}

// Input past 4 GiB is refused from its length alone: the pages behind the view
// are reserved but never touched.
TEST(UrlParse, RefusesInputBeyondFourGigabytes) {
  const size_t size = (size_t{1} << 32) + 1;
  void* pages = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto r = parse(std::string_view(static_cast<const char*>(pages), size));
  munmap(pages, size);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "URLs more than 4 GB are not supported");
}

}  // namespace
}  // namespace zandro::url
