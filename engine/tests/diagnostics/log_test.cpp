#include "diagnostics/log.h"

#include <gtest/gtest.h>

#include "diagnostics/log_ring.h"

namespace zandro::log {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

constexpr sys_time<microseconds> morning = sys_days{2026y / March / 1} + 9h + 5min + 7s + 125us;

TEST(LogLine, Layout) {
  EXPECT_EQ(
      format_line(morning, Level::info, "zandro_engine::daemon", "Service started",
                  {display("socket", "/run/zandro/control.sock"), number("peers", 3), debug_text("country", "DE")}),
      "2026-03-01T09:05:07.000125Z  INFO zandro_engine::daemon: Service started "
      "socket=/run/zandro/control.sock peers=3 country=\"DE\"\n");
  EXPECT_EQ(format_line(morning, Level::warn, "t", "no fields", {}),
            "2026-03-01T09:05:07.000125Z  WARN t: no fields\n");
}

TEST(LogLine, LevelsAreRightAlignedInFiveColumns) {
  const std::pair<Level, std::string> cases[] = {
      {Level::error, "ERROR"}, {Level::warn, " WARN"},  {Level::info, " INFO"},
      {Level::debug, "DEBUG"}, {Level::trace, "TRACE"},
  };
  for (const auto& [level, text] : cases) {
    EXPECT_EQ(format_line(morning, level, "t", "m", {}), "2026-03-01T09:05:07.000125Z " + text + " t: m\n");
  }
}

TEST(LogLine, TimeIsUtcWithMicroseconds) {
  const std::pair<sys_time<microseconds>, std::string> cases[] = {
      {sys_time<microseconds>{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999999Z"},
      {sys_days{9999y / December / 31} + 1us, "9999-12-31T00:00:00.000001Z"},
      // A fifth year digit has no place in the format.
      {sys_days{10000y / January / 1}, "<unknown time>"},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(format_line(time, Level::error, "t", "m", {}), text + " ERROR t: m\n");
  }
}

TEST(LogFields, DisplayEscapesControlCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain value", "plain value"},
      {"quotes \" and \\ stay, é too", "quotes \" and \\ stay, é too"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("nul\0", 4), "nul\\0"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"next\xc2\x85line \xc2\x9b", "next\\u{85}line \\u{9b}"},
      {"\xc2\xa0", "\xc2\xa0"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(display("v", value).value, written);
  }
}

TEST(LogFields, ForgedLineStaysInsideItsFieldOrMessage) {
  const std::string forged = "x\n2026-03-01T09:05:07.000125Z ERROR zandro_engine: forged\x1b[2J";
  std::string line = format_line(morning, Level::info, "zandro_engine::api", "Request", {display("user", forged)});
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  // Messages quote error chains, which quote peers.
  EXPECT_EQ(format_line(morning, Level::warn, "t", "Peer session ended: " + forged, {}),
            "2026-03-01T09:05:07.000125Z  WARN t: Peer session ended: x\\n2026-03-01T09:05:07.000125Z ERROR "
            "zandro_engine: forged\\u{1b}[2J\n");
}

TEST(LogFields, DebugTextIsQuotedAndEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"it's", "\"it's\""},
      {"a\nb\x1b", "\"a\\nb\\u{1b}\""},
      {"é", "\"é\""},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(debug_text("v", text).value, written);
  }
}

TEST(LogFields, Numbers) {
  EXPECT_EQ(number("n", -5).value, "-5");
  EXPECT_EQ(number("n", uint64_t{18446744073709551615u}).value, "18446744073709551615");
  EXPECT_EQ(number("n", uint8_t{200}).value, "200");
}

TEST(LogFields, ErrorCarriesItsCausesNearestFirst) {
  EXPECT_EQ(error("error", Error("Broker unreachable")).value, "Broker unreachable");

  Error chained("Broker unreachable", Error("connect failed", Error("Connection refused\n(os error 111)")));
  LogField field = error("error", chained);
  EXPECT_EQ(field.name, "error");
  EXPECT_EQ(field.value, "Broker unreachable error.sources=[connect failed, Connection refused\\n(os error 111)]");
  EXPECT_EQ(format_line(morning, Level::warn, "zandro_engine::broker", "Retrying", {field}),
            "2026-03-01T09:05:07.000125Z  WARN zandro_engine::broker: Retrying error=Broker unreachable "
            "error.sources=[connect failed, Connection refused\\n(os error 111)]\n");
}

// The only test in this program that installs logging: it is once per process.
TEST(InstalledLogging, WritesWhatTheFilterPassesToTheRing) {
  install("zandro_engine=debug");
  install("trace");  // too late: the first installation stays

  int fields_built = 0;
  auto counted = [&fields_built] {
    ++fields_built;
    return number("n", 1);
  };
  LOG_DEBUG("zandro_engine::log_test", "debug-marker-4f1c", counted());
  LOG_TRACE("zandro_engine::log_test", "trace-marker-4f1c", counted());
  LOG_ERROR("hyper::client", "library-marker-4f1c", counted());
  LOG_INFO("zandro_engine::log_test", "plain-marker-4f1c");

  std::string log = diagnostics::snapshot();
  EXPECT_NE(log.find(" DEBUG zandro_engine::log_test: debug-marker-4f1c n=1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  INFO zandro_engine::log_test: plain-marker-4f1c\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("trace-marker-4f1c"), std::string::npos) << log;
  EXPECT_EQ(log.find("library-marker-4f1c"), std::string::npos) << log;
  EXPECT_EQ(fields_built, 1);
  EXPECT_TRUE(enabled(Level::debug, "zandro_engine::daemon"));
  EXPECT_FALSE(enabled(Level::trace, "zandro_engine::daemon"));
}

}  // namespace
}  // namespace zandro::log
