// The settings file: what a missing, partial or faulty file reads as, the
// routing list's canonical form, the order of the save's checks, the file's
// exact form and its atomic replacement, and error texts that never quote a
// value the file holds but name an unknown key.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands/replace_file.h"
#include "commands/settings.h"
#include "commands/settings_file.h"
#include "fake_service.h"
#include "json/parse.h"

namespace zandro::settings {
namespace {

namespace fs = std::filesystem;

// These tests drive the settings through `load_file`, `save_file`, `normalize`, `path_in` and the
// record's own reader and writers. The fixture gives its tests a fresh directory and the path of a
// settings file that does not exist yet. A test puts raw text there, calls the code, then compares
// the returned record or the whole error text. Reading the file's bytes back and listing the
// directory show what a call did to the disk, including what it must leave alone.
std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole file. The unnamed stream is destroyed at the end of the statement, which
// flushes and closes it, so a load on the next line sees all of the text. The parent directory
// must already exist, because a stream creates none.
void write(const std::string& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Directory iteration has no fixed order, so the names are sorted to let callers compare whole
// lists. Hidden names are included, so a leftover `.tmp` file shows up.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Skips the file layer, so messages seen through it lack the `Cannot read settings.json: ` prefix.
// The text must be valid JSON, since the parse result is unwrapped unchecked.
Result<Settings> read_text(const std::string& text) {
  json::Value v = json::parse(text).value();
  return Settings::read(v);
}

class SettingsFile : public ::testing::Test {
 protected:
  testutil::TemporaryDirectory directory;
  // Declared after `directory` because members are initialised in declaration order and this one
  // uses its path.
  std::string file = directory.path() + "/settings.json";
};

TEST_F(SettingsFile, MissingOrPartialFileTakesTheDefaults) {
  auto missing = load_file(file);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->language, "ko");
  EXPECT_EQ(missing->country, "NN");
  EXPECT_EQ(missing->mtu, 1350);
  EXPECT_EQ(missing->apiUrl, "https://broker.zandro.net");
  EXPECT_EQ(missing->routing, api::RoutingConfig{});
  EXPECT_TRUE(names_in(directory.path()).empty()) << "reading must create nothing";

  write(file, "{}");
  EXPECT_EQ(load_file(file).value(), Settings{});
  write(file, " {\"language\": \"en\"}\n");
  Settings english;
  english.language = "en";
  EXPECT_EQ(load_file(file).value(), english);
  // Loading normalises what it returns but never rewrites the file.
  const std::string listed = R"({"routing":{"mode":"exclude","cidrs":[" 10.1.2.3/8 ","10.0.0.0/8"]}})";
  write(file, listed);
  EXPECT_EQ(load_file(file)->routing.cidrs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(slurp(file), listed);
}

// Most inputs carry the marker `s3cret` in a place a careless message might quote, such as a
// value, a variant name or a surplus array element.
TEST_F(SettingsFile, FaultsNameTheirKindAndPositionButNeverTheContents) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Columns count from 1 and name the last character of the offending token. In `{"mtu":
  // "s3cret"}` the string starts at column 9 and its closing quote is column 16. A surplus array
  // element is reported at the closing bracket, and empty input at column 0.
  const Case cases[] = {
      {"{\n  \"theme\": \"s3cret\"\n}",
       "Cannot read settings.json: unknown field `theme`, expected one of `language`, `country`, `mtu`, `apiUrl`, "
       "`routing` at line 2 column 9"},
      {R"({"mtu": "s3cret"})", "Cannot read settings.json: invalid type: string, expected u16 at line 1 column 16"},
      {R"({"mtu": 70000})", "Cannot read settings.json: invalid value: integer, expected u16 at line 1 column 13"},
      {R"({"apiUrl": 7})", "Cannot read settings.json: invalid type: integer, expected a string at line 1 column 12"},
      {R"({"routing": {"mode": "s3cret"}})",
       "Cannot read settings.json: unknown variant, expected one of `all`, `include`, `exclude`, `apps` at line 1 "
       "column 29"},
      {R"({"routing": {"mode": {"s3cret": null}}})",
       "Cannot read settings.json: unknown variant, expected one of `all`, `include`, `exclude`, `apps` at line 1 "
       "column 30"},
      {R"({"routing": {"via": "s3cret"}})",
       "Cannot read settings.json: unknown field `via`, expected `mode` or `cidrs` at line 1 column 18"},
      {R"({"country": "NN", "country": "s3cret"})",
       "Cannot read settings.json: duplicate field `country` at line 1 column 27"},
      {R"("s3cret")", "Cannot read settings.json: invalid type: string, expected struct Settings at line 1 column 8"},
      {R"(["en", "NN", 1350, "https://b.example", null, "s3cret"])",
       "Cannot read settings.json: invalid length 6, expected fewer elements in array at line 1 column 55"},
      {R"({"language": "s3cret"} x)", "Cannot read settings.json: trailing characters at line 1 column 24"},
      {"", "Cannot read settings.json: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(file, c.text);
    auto loaded = load_file(file);
    // An assertion, not an expectation: `error()` must not be read from a successful load. A
    // failure here ends the test, so the remaining cases do not run.
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), c.expected);
    // Adds something to the exact comparison above only when the table itself is edited: an
    // expected text that quotes the marker would still fail here.
    EXPECT_EQ(loaded.error().message().find("s3cret"), std::string::npos);
  }
}

TEST_F(SettingsFile, UnknownKeysAreNamedEscapedAndBounded) {
  // Stops before the number, because the column moves with the length of each key.
  const std::string expected_tail = ", expected `mode` or `cidrs` at line 1 column ";
  struct Case {
    std::string key;  // JSON text
    std::string shown;
  };
  // The two long keys sit on either side of the limit: exactly `max_shown_key` letters are shown
  // whole, and one character more is replaced by an ellipsis.
  const Case cases[] = {
      {"th\u00e9me", "th\u00e9me"},
      // Nothing in the key can end the line, close the quote or steer a terminal.
      {R"(a\nb\tc\u001bd\u0085e)", R"(a\nb\tc\u001bd\u0085e)"},
      {R"(`, expected nothing` \\)", R"(\u0060, expected nothing\u0060 \\)"},
      {std::string(max_shown_key, 'k'), std::string(max_shown_key, 'k')},
      {std::string(max_shown_key, 'k') + "\u00e9", std::string(max_shown_key, 'k') + "\u2026"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto read = read_text(R"({"routing": {")" + c.key + R"(": 1}})");
    ASSERT_FALSE(read.ok());
    const std::string& message = read.error().message();
    // If the tail is absent, `find` gives `npos` and the whole message is compared, so this fails
    // too. The key containing `, expected nothing` cannot be mistaken for the tail, which goes on
    // differently.
    EXPECT_EQ(message.substr(0, message.find(expected_tail)), "unknown field `" + c.shown + "`");
    EXPECT_NE(message.find(expected_tail), std::string::npos) << message;
  }
}

// These texts are well-formed and of the right types, so they pass reading and fail validation,
// whose message comes without the file prefix. An MTU of 1401 fits a u16 and is refused here, one
// above the limit, while 70000 already fails as a read error.
TEST_F(SettingsFile, RefusedValuesShowTheValidationTextAlone) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"country": "nn"})", "Country must be a two-letter uppercase code"},
      {R"({"mtu": 1401})", "MTU must be between 576 and 1400"},
      {R"({"language": "KO"})", "Unsupported language"},
      // The language is checked before anything else.
      {R"({"language": "EN", "country": "nn"})", "Unsupported language"},
      {R"({"apiUrl": "http://broker.example"})",
       "The broker requires HTTPS (HTTP is allowed only on loopback for tests)"},
      {R"({"routing": ["include", []]})", "Add at least one IPv4 address or range for split tunneling"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    write(file, text);
    auto loaded = load_file(file);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), expected);
  }
}

TEST_F(SettingsFile, UnreadableFileShowsTheSystemText) {
  // A directory in the file's place can be opened for reading but not read, even by root, where
  // removing permissions would not stop the read. Only a missing file means defaults; this error
  // must come through.
  fs::create_directory(file);
  auto loaded = load_file(file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "Is a directory (os error 21)");
}

TEST_F(SettingsFile, OversizedFileIsRefusedWithoutReadingItAll) {
  // 1048577 letters plus 16 characters of JSON around them make 1048593 bytes. The text is valid
  // JSON, so a reader without the size check would get as far as judging the language and report
  // something else.
  write(file, "{\"language\": \"" + std::string((1 << 20) + 1, 'a') + "\"}");
  auto loaded = load_file(file);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "Cannot read settings.json: the file is larger than 1048576 bytes");
}

TEST(RoutingList, NormalisesToFirstOccurrencesOfEachNetwork) {
  api::RoutingConfig routing{api::RoutingMode::include,
                             {"10.0.0.1/8", " 192.168.1.1 ", "10.0.0.0/8", "203.0.113.7/24"}};
  ASSERT_TRUE(normalize(routing).ok());
  EXPECT_EQ(routing.cidrs, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.1/32", "203.0.113.0/24"}));
}

TEST(RoutingList, RefusalsLeaveTheListAsItWas) {
  auto many = [](size_t n) {
    std::vector<std::string> list;
    for (size_t i = 0; i < n; ++i) list.push_back("10.0." + std::to_string(i % 2) + ".1");
    return list;
  };
  struct Case {
    api::RoutingConfig routing;
    const char* expected;  // empty when accepted
  };
  // An empty list is refused for `include` and `exclude` but accepted for `all` and `apps`. A bad
  // address is refused even under `apps`.
  const Case cases[] = {
      {{api::RoutingMode::include, {}}, "Add at least one IPv4 address or range for split tunneling"},
      {{api::RoutingMode::exclude, {}}, "Add at least one IPv4 address or range for split tunneling"},
      {{api::RoutingMode::all, {}}, ""},
      {{api::RoutingMode::apps, {}}, ""},
      // Counted as given: repeats do not make room.
      {{api::RoutingMode::all, many(129)}, "At most 128 IP addresses or ranges are allowed"},
      {{api::RoutingMode::all, many(128)}, ""},
      {{api::RoutingMode::apps, {"10.0.0.1", "10.0.0.256"}},
       "Invalid IPv4 address or CIDR: 10.0.0.256. Use an IP such as 203.0.113.7 or a range such as 203.0.113.0/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // `normalize` works in place, so it gets a copy and the case keeps the original for
    // comparison.
    api::RoutingConfig routing = c.routing;
    auto result = normalize(routing);
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.expected);
      EXPECT_EQ(routing, c.routing);
    }
  }
}

// An array fills the fields by position: language, country, mtu, apiUrl, routing. A shorter one
// leaves the rest at their defaults. A mode may also be an object whose single key is the variant,
// but its value must be null, so `{"all": 1}` is refused.
TEST(SettingsRecord, ReadsTheArrayFormAndTheUnitVariantForm) {
  auto read =
      read_text(R"(["en", "DE", 1280, "https://b.example/", {"mode": {"exclude": null}, "cidrs": ["1.2.3.4"]}])");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->language, "en");
  EXPECT_EQ(read->mtu, 1280);
  EXPECT_EQ(read->routing.mode, api::RoutingMode::exclude);
  auto shorter = read_text(R"(["en"])");
  ASSERT_TRUE(shorter.ok());
  EXPECT_EQ(shorter->country, "NN");
  EXPECT_FALSE(read_text(R"({"routing": {"mode": {"all": 1}}})").ok());
}

TEST(SettingsRecord, WritesTheFileFormAndTheOneLineForm) {
  Settings s;
  s.language = "ru";
  s.apiUrl = "https://b.example/\"x\"";
  // An empty list stays on one line as `[]`, while a filled one takes a line per entry, as the
  // second comparison shows.
  EXPECT_EQ(s.write_pretty(),
            "{\n"
            "  \"language\": \"ru\",\n"
            "  \"country\": \"NN\",\n"
            "  \"mtu\": 1350,\n"
            "  \"apiUrl\": \"https://b.example/\\\"x\\\"\",\n"
            "  \"routing\": {\n"
            "    \"mode\": \"all\",\n"
            "    \"cidrs\": []\n"
            "  }\n"
            "}");
  s.routing = {api::RoutingMode::exclude, {"10.0.0.0/8", "192.168.1.1/32"}};
  s.country = "한국";
  EXPECT_EQ(s.write_pretty(),
            "{\n"
            "  \"language\": \"ru\",\n"
            "  \"country\": \"한국\",\n"
            "  \"mtu\": 1350,\n"
            "  \"apiUrl\": \"https://b.example/\\\"x\\\"\",\n"
            "  \"routing\": {\n"
            "    \"mode\": \"exclude\",\n"
            "    \"cidrs\": [\n"
            "      \"10.0.0.0/8\",\n"
            "      \"192.168.1.1/32\"\n"
            "    ]\n"
            "  }\n"
            "}");
  std::string compact;
  s.write_compact(compact);
  EXPECT_EQ(compact, R"({"language":"ru","country":"한국","mtu":1350,"apiUrl":"https://b.example/\"x\"",)"
                     R"("routing":{"mode":"exclude","cidrs":["10.0.0.0/8","192.168.1.1/32"]}})");
  // Both forms read back as the same record.
  EXPECT_EQ(read_text(s.write_pretty()).value(), s);
  EXPECT_EQ(read_text(compact).value(), s);
}

TEST_F(SettingsFile, SaveChecksTheListFirstThenTheRest) {
  struct Case {
    Settings settings;
    const char* expected;
  };
  Settings bad_country;
  bad_country.country = "nn";
  Settings bad_both = bad_country;
  // Both faults are present, so the expected message about the list shows which check comes first.
  bad_both.routing = {api::RoutingMode::include, {}};
  Settings bad_url;
  // The explicit length of 26 keeps the NUL and the `b` after it. Built from the literal alone,
  // the string would end after 24 characters and pass as an ordinary URL.
  bad_url.apiUrl = std::string("https://broker.example/a\0b", 26);
  const Case cases[] = {
      {bad_country, "Country must be a two-letter uppercase code"},
      {bad_both, "Add at least one IPv4 address or range for split tunneling"},
      // The URL passes the URL check (a NUL in a path is percent-encoded), but
      // the broker client would hand it to a C call cut short.
      {bad_url, "The broker URL contains a NUL character, which is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto saved = save_file(file, c.settings);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), c.expected);
    // A refused save must leave no trace, neither the file nor a temporary one.
    EXPECT_TRUE(names_in(directory.path()).empty());
  }
}

TEST_F(SettingsFile, SaveReplacesTheFileWithItsNormalisedForm) {
  // Neither `a` nor `b` exists yet, so the save has to create both.
  std::string nested = directory.path() + "/a/b/settings.json";
  Settings s;
  s.routing = {api::RoutingMode::include, {"10.0.0.1/8", "192.168.1.1", "10.0.0.0/8"}};
  write(directory.path() + "/old", "");
  auto saved = save_file(nested, s);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->routing.cidrs, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.1/32"}));
  std::string text = slurp(nested);
  // Compared with the returned record, not with `s`, whose list still holds the repeat and the
  // host bits.
  EXPECT_EQ(text, saved->write_pretty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(load_file(nested).value(), saved.value());
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // Only the owner may read or write the file. The mask drops the file type bits that `st_mode`
  // also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(names_in(directory.path() + "/a/b"), std::vector<std::string>{"settings.json"});

  // A second save replaces the first whatever state that was in.
  write(nested, "not json");
  Settings english;
  english.language = "en";
  ASSERT_TRUE(save_file(nested, english).ok());
  EXPECT_EQ(load_file(nested).value(), english);
}

TEST_F(SettingsFile, FailedReplacementLeavesTheOldFileAndNoTemporaryFile) {
  // A directory with something in it cannot be renamed over.
  fs::create_directories(file + "/inside");
  auto saved = save_file(file, Settings{});
  ASSERT_FALSE(saved.ok());
  // Searching backwards from position 0 matches only at the start, so this checks the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(saved.error().message().rfind("failed to persist temporary file: ", 0), 0u) << saved.error().message();
  EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"settings.json"});
  EXPECT_TRUE(fs::is_directory(file + "/inside"));
}

TEST_F(SettingsFile, ExhaustedTemporaryNamesFailTheWrite) {
  write(directory.path() + "/.tmpAAAAAA", "taken");
  write(file, "{}");
  // The generator returns the same taken name every time, so each attempt collides. The call has
  // to give up instead of looping forever or writing over the file that owns the name.
  auto replaced = files::replace_file(file, "new", [] { return std::string(".tmpAAAAAA"); });
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().message(), "too many temporary files exist");
  EXPECT_EQ(slurp(file), "{}");
  EXPECT_EQ(slurp(directory.path() + "/.tmpAAAAAA"), "taken");
}

TEST(TemporaryNames, AreDotTmpAndSixLettersOrDigits) {
  for (int i = 0; i < 20; ++i) {
    std::string name = files::random_temporary_name();
    ASSERT_EQ(name.size(), 10u);
    EXPECT_EQ(name.substr(0, 4), ".tmp");
    // The cast matters because `std::isalnum` is undefined for negative values, which a plain
    // `char` can hold.
    for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  }
}

TEST(SettingsPath, FollowsTheConfigurationDirectoryRules) {
  struct Case {
    ConfigEnvironment environment;
    const char* expected;
  };
  // Only an absolute configuration directory is used. A relative, empty or unset one falls back to
  // `.config` under the home directory.
  const Case cases[] = {
      {{"/x/config", "/home/u"}, "/x/config/net.quorin.zandro/settings.json"},
      {{"relative/config", "/home/u"}, "/home/u/.config/net.quorin.zandro/settings.json"},
      {{"", "/home/u"}, "/home/u/.config/net.quorin.zandro/settings.json"},
      {{std::nullopt, "/home/u"}, "/home/u/.config/net.quorin.zandro/settings.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(path_in(c.environment, "net.quorin.zandro").value(), c.expected);
  }
  // Without HOME the password database names the home directory.
  auto fallback = path_in({std::nullopt, ""}, "net.quorin.zandro");
  ASSERT_TRUE(fallback.ok()) << fallback.error().message();
  // Only the ending is compared, since the home directory depends on the user running the tests.
  EXPECT_TRUE(fallback->ends_with("/.config/net.quorin.zandro/settings.json")) << *fallback;
}

TEST(SettingsPath, RefusesAPathThatACallWouldCutShort) {
  auto refused = path_in({std::string("/x\0/y", 5), "/home/u"}, "net.quorin.zandro");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "The settings path contains a NUL character, which is not allowed");
  testutil::TemporaryDirectory directory;
  std::string cut = directory.path() + "/made";
  // The length of 15 counts the NUL and the 14 characters of `/settings.json`.
  auto saved = save_file(cut + std::string("\0/settings.json", 15), Settings{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "The settings path contains a NUL character, which is not allowed");
  // A C call given this path would stop at the NUL and act on `made`, so nothing of that name may
  // exist.
  EXPECT_FALSE(fs::exists(cut));
}

}  // namespace
}  // namespace zandro::settings
