// Compares the parser with Node's built-in URL class on hand-picked inputs and on
// a few thousand generated ones: both must accept or refuse each input, and
// agree on every component of what they accept.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"
#include "url/url.h"

namespace zandro::url {
namespace {

using namespace std::string_literals;

// Kept beside this file. The build names it, as __FILE__ is relative when
// ccache rewrites paths under its base directory.
const std::filesystem::path reference_script = ZANDRO_URL_REFERENCE_SCRIPT;

constexpr size_t generated_inputs = 4000;

std::vector<std::string> tricky_inputs() {
  return {
      // Stripping and removal of white space and controls.
      " \t\n http://a/ \r\n", "\x01http://a/\x1f", "h\ttt\np\r://a\t.b/c\nd?e\rf#g\th", "http://a/\x7f ",
      "http://a/ b ", "x:a b ", "x:a b ?q", "x:a b #f", "\0http://a"s, "http://a\0"s, "http://a/\0"s,
      // Schemes.
      "HTTP://A", "hTtPs://a", "a+b-c.d:e", "1a:b", "+a:b", "a!b:c", "http", "http:", "foo:", "foo:/", "foo://",
      "foo:///", "foo:////", ":", "://a", "example.com", "/path", "?q", "#f", "",
      // Slashes after special schemes.
      "http:a", "http:/a", "http:\\\\a", "http:\\/a/\\b", "http:////a", "https:///\\/a", "ws:a", "ftp:/\\a", "http://",
      "http:///", "http:?x", "http:#x", "https:@a", "http://@a", "http://a@", "http://@",
      // Userinfo.
      "http://u:p@a", "http://u@a", "http://:p@a", "http://u:@a", "http://:@a", "http://@@a", "http://a@b@c",
      "http://a:b@c:d@e", "http://a:b:c@d", "http://%41:%42@a", "http://ü:ü@a", "http://a b:c d@e", "http://a/b@c",
      "http://a?b@c", "http://a#b@c", "http://a\\b@c", "foo://a\\b@c", "foo://u:p@", "foo://@", "http://[::1]@a",
      "http://u;=[]^|`{}@a", "http://u:p@a:8080/p?q#f",
      // Ports.
      "http://a:80", "http://a:080", "http://a:0000000000000000080", "http://a:443", "https://a:443", "https://a:80",
      "ws://a:80", "wss://a:443", "ftp://a:21", "file://a:80", "foo://a:80", "http://a:0", "http://a:65535",
      "http://a:65536", "http://a:99999999999999999999", "http://a:", "http://a::80", "http://a:8 0", "http://a:+80",
      "http://a:0x50", "http://a:80a", "http://[::1]:80", "http://[::1]80", "http://a:80?x", "http://a:80#x",
      "http://a:80\\x",
      // Domains.
      "http://LOCALHOST", "http://localhost.", "http://a..b", "http://.a", "http://a.", "http://..", "http://%2e",
      "http://a%2Eb", "http://%41%42", "http://%zz", "http://a%", "http://a%2", "http://a%25", "http://a%00",
      "http://a%20b", "http://a b", "http://a<b", "http://a>b", "http://a^b", "http://a|b", "http://a%7Cb",
      "http://a%5Bb", "http://a_b", "http://-a-", "http://a*b", "http://a$b", "http://a'b", "http://a\"b",
      "http://a{b}", "http://a`b", "http://a~b", "http://a=b", "http://a;b", "http://a,b", "http://a!b", "http://a&b",
      "http://a(b)", "http://a+b", "http://a\x7f", "http://a%7F", "http://a\x01", "http://a%01", "foo://a b",
      "foo://a%20b", "foo://a<b", "foo://a^b", "foo://a%00", "foo://A.B", "foo://a\x01", "foo://a\x7f", "foo://a%b",
      "foo://ü", "foo://[::1]", "foo://[x]",
      // International domains.
      "http://münchen.de", "http://MÜNCHEN.DE", "http://mu\xcc\x88nchen.de", "http://faß.de", "http://FASS.de",
      "http://xn--mnchen-3ya.de", "http://XN--MNCHEN-3YA.DE", "http://xn--fa-hia.de", "http://xn--zca",
      "http://xn--a.de", "http://xn--.de", "http://xn--", "http://xn--ü.de", "http://%C3%BC", "http://%c3%bc.DE",
      "http://%C3", "http://%FF", "http://\xc3\xbc%C3", "http://例え.テスト", "http://日本語。JP", "http://ü．de",
      "http://ü｡de", "http://ＥＸＡＭＰＬＥ.com", "http://ⅹ.com", "http://ǅ.com", "http://a.עברית", "http://عربي.com",
      "http://\xc2\xad", "http://a\xc2\xad.com", "http://a\xe2\x80\x8d.com", "http://a\xe2\x80\x8c.com", "http://ü.a_b",
      "http://ü.-x", "http://ü.a%62", "http://ü%2Ede", "http://ü.a<b", "http://＜.com", "http://％.com", "http://ü.1",
      "http://ü.0x1", "http://１２７.0.0.1", "http://\ufeffa.com", "http://a\u3002", "http://\u3002",
      // IPv4 and numbers at the end of domains.
      "http://127.1", "http://0x7f.1", "http://0177.1", "http://0x7F.0X0.00.1", "http://2130706433",
      "http://017700000001", "http://0x7f000001", "http://4294967295", "http://4294967296", "http://0x100000000",
      "http://0xffffffff", "http://0x", "http://0x.0x", "http://0.0.0.0", "http://00", "http://08", "http://09",
      "http://0x0g", "http://1.2.3.4.", "http://1.2.3.4..", "http://1.2.3.4.5", "http://1.2.3.256", "http://256.0.0.1",
      "http://1.256.1", "http://1.65536", "http://1.65535", "http://1.2.65535", "http://1.2.65536", "http://16777216.1",
      "http://1.16777215", "http://1..1", "http://.1", "http://1.", "http://a.1", "http://1.a", "http://a.0x",
      "http://a.09", "http://a.0x1g", "http://a.1e", "http://1e1", "http://%31.2.3.4", "http://１.２.３.４",
      "http://999999999999999999999999999999", "http://0000000000000000000000000000000001",
      "http://0x00000000000000000000000000000001", "http://1.2.3.0x4", "http://1.2.3.04", "http://1.2.3.08",
      "foo://1.2.3.256", "foo://127.1",
      // IPv6.
      "http://[::]", "http://[::1]", "http://[0:0:0:0:0:0:0:1]", "http://[1:0::]", "http://[1::1]",
      "http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:0:2:0:0:3]", "http://[0:0:1:0:0:1:0:0]", "http://[1:2:3:4:5:6:7:8]",
      "http://[1:2:3:4:5:6:7::]", "http://[::2:3:4:5:6:7:8]", "http://[1:2:3:4:5:6:7:8:9]", "http://[1:2:3:4:5:6:7]",
      "http://[ABCD:EF01::]", "http://[0001:0002::]", "http://[00000::]", "http://[12345::]", "http://[:1]",
      "http://[1:]", "http://[1::2::3]", "http://[:::]", "http://[1:::2]", "http://[::ffff:1.2.3.4]",
      "http://[::1.2.3.4]", "http://[1:2:3:4:5:6:1.2.3.4]", "http://[1:2:3:4:5:6:7:1.2.3.4]", "http://[::1.2.3]",
      "http://[::1.2.3.4.5]", "http://[::1.2.3.256]", "http://[::01.2.3.4]", "http://[::1.2.3.04]",
      "http://[::0.0.0.0]", "http://[::1.2.3.4:5]", "http://[::1.]", "http://[::.1]", "http://[::1:.1]", "http://[::1",
      "http://::1]", "http://[::1]]", "http://[[::1]]", "http://[::1]x", "http://x[::1]", "http://[]", "http://[",
      "http://]", "http://[::1%25eth0]", "http://[::1%eth0]", "http://[ ::1]", "http://[::%31]", "http://[ü]",
      "http://[::1]:", "http://[::1]/x", "http://[0:0:0:0:0:0:13.1.68.3]",
      // Paths.
      "http://a/b/../c", "http://a/b/./c", "http://a/../../..", "http://a/b/..", "http://a/b/.", "http://a/./",
      "http://a/%2e", "http://a/%2E%2e", "http://a/.%2E/b", "http://a/%2e./b", "http://a/b/%2e%2e%2f", "http://a/...",
      "http://a/..a", "http://a/b\\..\\c", "http://a//b//..//c", "http://a/b/..?q", "http://a/b/..#f", "http://a/b/.?q",
      "http://a/ü/%zz/%41", "http://a/ \"<>`{}|^#", "http://a/?#", "foo://a/b/../c", "foo://a/b\\..\\c",
      "foo:/a/../..//b", "foo:/.//b", "foo:/..//b", "foo:b/../c", "foo:/b/../c", "foo://a/..//b", "foo://a//b",
      "foo:/./", "foo:..", "foo:/..",
      // File URLs.
      "file:", "file:/", "file://", "file:///", "file:////", "file:x", "file:/x", "file:///x", "file://x",
      "file://localhost", "file://LOCALHOST/x", "file://localhost./x", "file://127.0.0.1/x", "file://[::1]/x",
      "file:\\\\h\\s", "file://h/s/../..", "file:c:/x", "file:C|/x", "file:/c:/x", "file://c:/x", "file://C|/x",
      "file:///C|/x", "file:///C:/../..", "file:///C:/..", "file:/C:/../../x", "file://h/C|/x", "file:///x/C|/y",
      "file:///C|", "file://C|", "file:///C", "file:///CC:/x", "file:///1:/x", "file:C", "file://C:?q", "file://C:#f",
      "file:?q", "file:#f", "file://h?q", "file://h#f", "file://ü/x", "file://a b/", "file://u@h/", "file://h:80/",
      "file:///C%3A/x", "file:..", "file:/../x",
      // Queries and fragments.
      "http://a/?'", "foo://a/?'", "http://a/?a b\"<>`{}", "http://a/?ü#ü", "http://a/#a b\"<>`{}#", "http://a/?#?#",
      "x:?'\"", "x:#`", "http://a?q", "http://a#f", "http://a/?%zz#%zz", "http://a/?\x01#\x01",
      // Opaque paths.
      "mailto:Joe@Example.COM", "data:text/plain,hello world", "javascript:alert(1)", "x:\x01\x7f", "x:ü", "x:a/../b",
      "x:?", "x:#", "x:a?b#c", "x:%zz", "x:\\a", "urn:isbn:0451450523", "tel:+1-201-555-0123"};
}

// A small deterministic generator (splitmix64), the same on every platform.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return next() % n; }
  bool chance(size_t percent) { return below(100) < percent; }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

// Composes inputs part by part, each part usually valid and sometimes not.
class InputGenerator {
 public:
  explicit InputGenerator(uint64_t seed) : r_(seed) {}

  std::string next() {
    std::string url = scheme();
    url += r_.pick(slashes);
    if (r_.chance(20)) url += r_.pick(userinfo);
    url += host();
    if (r_.chance(25)) url += r_.pick(ports);
    url += path();
    if (r_.chance(30)) url += "?" + words(query_words);
    if (r_.chance(25)) url += "#" + words(fragment_words);
    return blur(url);
  }

 private:
  static constexpr const char* good_schemes[] = {
      "http", "https", "ws", "wss", "ftp", "file", "HTTP", "HtTpS", "FILE", "foo", "web+demo", "a1.b-c+d", "x",
  };
  static constexpr const char* bad_schemes[] = {"", "1http", "ht tp", "ht%74p", "-x", "ü"};
  static constexpr const char* slashes[] = {"//", "//", "//", "//", "/", "", "///", "\\\\", "/\\", "////"};
  static constexpr const char* userinfo[] = {
      "user@", "user:pass@", ":pass@", "user:@",   ":@",     "@",
      "a@b@",  "u:p:q@",     "ü:%41@", "u s:p\"@", "a%2fb@", "u;=[]^|@",
  };
  // libidn2 refuses some names browsers accept (symbols such as emoji, a hyphen
  // at either end of a label with non-ASCII letters, labels longer than 63
  // characters), so the international labels are ones both convert alike.
  static constexpr const char* label_words[] = {
      "example",  "EXAMPLE",    "a",      "localhost", "LocalHost",
      "com",      "org",        "de",     "x-y",       "a_b",
      "-x",       "x-",         "0x",     "09",        "1e",
      "%41",      "%2e",        "a%2eb",  "ab%",       "%zz",
      "a b",      "a<b",        "a%00",   "a^b",       "xn--mnchen-3ya",
      "XN--TDA",  "xn--fa-hia", "xn--a",  "münchen",   "MÜNCHEN",
      "faß",      "例え",       "テスト", "日本語",    "ü",
      "Ｆｕｌｌ", "ⅹ",          "%C3%BC", "ü%C3",      "ü\u3002de",
      "＜",
  };
  static constexpr const char* ports[] = {
      ":", ":80", ":443", ":21", ":0", ":8080", ":65535", ":65536", ":99999", ":00080", ":8x", ": 1",
  };
  static constexpr const char* segment_words[] = {
      "a",  "b",  "..",  ".",  "%2e", "%2E%2e", ".%2e", "%2e.", "...", "",       "b c", "ü",
      "C:", "c|", "%zz", "{}", "^",   "`",      "x\\y", "\"<>", "%41", "..\\..", ".\\",
  };
  static constexpr const char* query_words[] = {"a=b", "&", "'", " ", "\"", "<>", "ü", "%41", "?", "`", "{}", "/"};
  static constexpr const char* fragment_words[] = {"f", " ", "`", "<>", "#", "ü", "%20", "?", "\"", "{}"};
  static constexpr const char* blur_chars[] = {"\t", "\n", "\r", " ", "\x01"};

  std::string scheme() {
    std::string s = r_.chance(95) ? r_.pick(good_schemes) : r_.pick(bad_schemes);
    return r_.chance(97) ? s + ":" : s;
  }

  std::string host() {
    switch (r_.below(10)) {
      case 0:
      case 1: return ipv4();
      case 2: return ipv6();
      case 3: return r_.chance(50) ? "" : std::string(1, "<> ^|%[]\\:"[r_.below(10)]);
      default: return domain();
    }
  }

  std::string domain() {
    std::string d;
    size_t labels = 1 + r_.below(3);
    for (size_t i = 0; i < labels; ++i) {
      if (i > 0) d += '.';
      d += r_.pick(label_words);
    }
    if (r_.chance(20)) d += '.';
    if (r_.chance(15)) d += "." + ipv4_number();
    return d;
  }

  std::string ipv4_number() {
    static constexpr uint64_t values[] = {0,     1,     7,        8,        127,        255,       256,
                                          65535, 65536, 16777215, 16777216, 4294967295, 4294967296};
    uint64_t v = r_.chance(70) ? r_.below(300) : r_.pick(values);
    std::ostringstream out;
    switch (r_.below(4)) {
      case 0: out << std::oct << "0" << v; break;
      case 1:
        out << std::hex << (r_.chance(50) ? "0x" : "0X") << (r_.chance(50) ? std::uppercase : std::nouppercase) << v;
        break;
      default: out << v;
    }
    return out.str();
  }

  std::string ipv4() {
    std::string s;
    size_t parts = r_.chance(80) ? 4 : 1 + r_.below(5);
    for (size_t i = 0; i < parts; ++i) {
      if (i > 0) s += '.';
      s += ipv4_number();
    }
    if (r_.chance(10)) s += '.';
    return s;
  }

  std::string ipv6() {
    static constexpr const char* piece_words[] = {"0",    "0",   "0",    "1",     "ffff", "FFFF",
                                                  "abcd", "00a", "0000", "12345", "g"};
    std::vector<std::string> pieces;
    size_t count = r_.below(10);
    for (size_t i = 0; i < count; ++i) pieces.push_back(r_.pick(piece_words));
    if (r_.chance(20) && !pieces.empty()) pieces.back() = ipv4();
    std::string s;
    size_t compress = r_.chance(50) ? r_.below(pieces.size() + 1) : SIZE_MAX;
    for (size_t i = 0; i <= pieces.size(); ++i) {
      if (i == compress) s += "::";
      if (i == pieces.size()) break;
      if (i > 0 && i != compress) s += ':';
      s += pieces[i];
    }
    if (r_.chance(5)) s += ":";
    return r_.chance(95) ? "[" + s + "]" : "[" + s;
  }

  std::string path() {
    std::string p;
    size_t segments = r_.below(5);
    for (size_t i = 0; i < segments; ++i) {
      p += r_.chance(85) ? '/' : '\\';
      p += r_.pick(segment_words);
    }
    return p;
  }

  template <size_t N>
  std::string words(const char* const (&pool)[N]) {
    std::string s;
    size_t count = r_.below(4);
    for (size_t i = 0; i < count; ++i) s += r_.pick(pool);
    return s;
  }

  // Tabs, newlines and controls inside, spaces and controls around. Inside a
  // multi-byte character the result is not UTF-8; both sides must then read
  // each broken sequence as U+FFFD.
  std::string blur(std::string url) {
    if (r_.chance(10)) url.insert(r_.below(url.size() + 1), r_.pick(blur_chars));
    if (r_.chance(5)) url = r_.pick(blur_chars) + url + r_.pick(blur_chars);
    return url;
  }

  Random r_;
};

// The parts of a parse result both sides can report.
struct Outcome {
  bool ok = false;
  std::string scheme, username, password, host, port, path;
  bool query = false, fragment = false;
  std::string href;

  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(const Url& url) {
  return {true,
          url.scheme,
          url.username,
          url.password.value_or(""),
          url.host.value_or(""),
          url.port ? std::to_string(*url.port) : "",
          url.path,
          url.query.has_value(),
          url.fragment.has_value(),
          url.href()};
}

bool is_special(const std::string& scheme) {
  for (const char* s : {"http", "https", "ws", "wss", "ftp", "file"}) {
    if (scheme == s) return true;
  }
  return false;
}

// Node 20's parser has two path quirks that this parser does not copy;
// url_test.cpp pins our results for both. An input whose only difference is
// one of these is counted rather than failed:
//  - ".." on an empty path of a non-special URL leaves no segment at all, so
//    "foo://h/.." gives "foo://h" instead of "foo://h/";
//  - ".." never removes a file URL's first segment if it merely starts with a
//    drive letter, so "file:///C:x/.." gives "file:///C:x/" instead of "file:///".
bool is_known_node_difference(const Url& ours, const Outcome& node) {
  if (!node.ok) return false;
  bool explained = false;
  if (!is_special(ours.scheme)) {
    explained = ours.path == "/" && node.path.empty();
  } else if (ours.scheme == "file") {
    size_t end = std::min(node.path.find('/', 1), node.path.size());
    std::string_view kept = std::string_view(node.path).substr(1, end - 1);
    std::string rest = node.path.substr(end);
    // Once that segment is gone, a following "C|" is the first and reads as "C:".
    if (rest.size() >= 3 && std::isalpha(static_cast<unsigned char>(rest[1])) && rest[2] == '|' &&
        (rest.size() == 3 || rest[3] == '/')) {
      rest[2] = ':';
    }
    explained =
        kept.size() > 2 && std::isalpha(static_cast<unsigned char>(kept[0])) && kept[1] == ':' && rest == ours.path;
  }
  Url with_their_path = ours;
  with_their_path.path = node.path;
  return explained && outcome_of(with_their_path) == node;
}

Outcome theirs(const json::Value& line) {
  Outcome o;
  for (const json::Member& m : line.members) {
    if (m.key == "ok") o.ok = m.value.boolean;
    if (m.key == "scheme") o.scheme = m.value.text;
    if (m.key == "username") o.username = m.value.text;
    if (m.key == "password") o.password = m.value.text;
    if (m.key == "host") o.host = m.value.text;
    if (m.key == "port") o.port = m.value.text;
    if (m.key == "path") o.path = m.value.text;
    if (m.key == "query") o.query = m.value.boolean;
    if (m.key == "fragment") o.fragment = m.value.boolean;
    if (m.key == "href") o.href = m.value.text;
  }
  return o;
}

std::string quoted(const std::string& s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

std::string describe(const Outcome& o) {
  if (!o.ok) return "refused";
  return "scheme=" + quoted(o.scheme) + " username=" + quoted(o.username) + " password=" + quoted(o.password) +
         " host=" + quoted(o.host) + " port=" + quoted(o.port) + " path=" + quoted(o.path) +
         " query=" + (o.query ? "yes" : "no") + " fragment=" + (o.fragment ? "yes" : "no") + " href=" + quoted(o.href);
}

// Runs the reference script over the inputs; one outcome per input.
std::vector<Outcome> reference_outcomes(const std::vector<std::string>& inputs) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("url_differential_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::path in = dir / "inputs.jsonl", out = dir / "outcomes.jsonl";
  {
    std::ofstream file(in, std::ios::binary);
    for (const std::string& input : inputs) file << quoted(input) << '\n';
  }
  std::string command = "node '" + reference_script.string() + "' '" + in.string() + "' > '" + out.string() + "'";
  int status = std::system(command.c_str());
  std::ifstream file(out, std::ios::binary);
  std::vector<Outcome> outcomes;
  for (std::string line; std::getline(file, line);) {
    auto value = json::parse(line);
    if (!value.ok()) break;
    outcomes.push_back(theirs(*value));
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << command;
  return outcomes;
}

std::vector<std::string> all_inputs() {
  std::vector<std::string> inputs = tricky_inputs();
  InputGenerator generator(20240611);
  for (size_t i = 0; i < generated_inputs; ++i) inputs.push_back(generator.next());
  return inputs;
}

TEST(UrlDifferential, AgreesWithNode) {
  if (std::system("command -v node > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not on PATH";
  const std::vector<std::string> inputs = all_inputs();
  const std::vector<Outcome> expected = reference_outcomes(inputs);
  ASSERT_EQ(expected.size(), inputs.size()) << "the reference script did not answer every input";

  size_t accepted = 0, known_differences = 0, mismatches = 0;
  std::string report;
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto parsed = parse(inputs[i]);
    Outcome got = parsed.ok() ? outcome_of(*parsed) : Outcome{};
    accepted += got.ok;
    if (got == expected[i]) continue;
    if (parsed.ok() && is_known_node_difference(*parsed, expected[i])) {
      ++known_differences;
      continue;
    }
    if (++mismatches <= 40) {
      report +=
          "\n  input " + quoted(inputs[i]) + "\n    node: " + describe(expected[i]) + "\n    ours: " + describe(got);
    }
  }
  std::cout << inputs.size() << " inputs, " << accepted << " accepted, " << known_differences
            << " differing only by Node's path quirks\n";
  EXPECT_EQ(mismatches, 0u) << mismatches << " of " << inputs.size() << " inputs differ (first 40 shown):" << report;
  // A generator that drifted into producing only refusals (or only
  // successes) would leave most of the parser unchecked.
  EXPECT_GT(accepted, inputs.size() / 3);
  EXPECT_LT(accepted, inputs.size() * 9 / 10);
}

// The same inputs, without Node: every href the parser writes must read back
// as itself, or serialising would change what a URL means.
TEST(UrlGenerated, HrefParsesBackToItself) {
  for (const std::string& input : all_inputs()) {
    auto first = parse(input);
    if (!first.ok()) continue;
    const std::string href = first->href();
    auto second = parse(href);
    ASSERT_TRUE(second.ok()) << quoted(input) << " gave " << href << ", refused: " << second.error().message();
    EXPECT_EQ(second->href(), href) << quoted(input);
  }
}

}  // namespace
}  // namespace zandro::url
