#include "diagnostics/log_filter.h"

#include <gtest/gtest.h>

#include <optional>

namespace zandro::log {
namespace {

struct Case {
  std::optional<std::string> env;  // empty: the variable is unset
  Level level;
  std::string target;
  bool written;
};

TEST(LogFilter, ChoosesWhatIsWritten) {
  const Case cases[] = {
      // Unset: the engine's own events from info up, nothing from libraries.
      {std::nullopt, Level::info, "zandro_engine::daemon", true},
      {std::nullopt, Level::error, "zandro_engine", true},
      {std::nullopt, Level::debug, "zandro_engine::daemon", false},
      {std::nullopt, Level::error, "hyper::client", false},
      // Set but empty: nothing at all.
      {"", Level::error, "zandro_engine", false},
      {",,", Level::error, "zandro_engine", false},
      // A bare level applies to every target.
      {"debug", Level::debug, "hyper::client", true},
      {"debug", Level::trace, "zandro_engine", false},
      {"WARN", Level::warn, "zandro_engine", true},
      {"Warn", Level::info, "zandro_engine", false},
      // A bare target enables every level there, and only there.
      {"zandro_engine", Level::trace, "zandro_engine::api", true},
      {"zandro_engine", Level::error, "hyper", false},
      // Targets match by prefix.
      {"zandro=debug", Level::debug, "zandro_engine::daemon", true},
      {"zandro_engine::daemon=trace", Level::trace, "zandro_engine", false},
      // The longest matching target decides, whatever the order or verbosity.
      {"info,zandro_engine::daemon=trace", Level::trace, "zandro_engine::daemon::accept", true},
      {"info,zandro_engine::daemon=trace", Level::debug, "zandro_engine::api", false},
      {"info,zandro_engine::daemon=trace", Level::info, "hyper", true},
      {"zandro_engine=trace,zandro_engine::daemon=warn", Level::info, "zandro_engine::daemon", false},
      {"zandro_engine::daemon=warn,zandro_engine=trace", Level::info, "zandro_engine::daemon", false},
      {"zandro_engine::daemon=warn,zandro_engine=trace", Level::info, "zandro_engine::api", true},
      {"trace,zandro_engine=off", Level::error, "zandro_engine::daemon", false},
      {"trace,zandro_engine=off", Level::error, "hyper", true},
      // Of two directives for one target, the later one counts.
      {"zandro_engine=debug,zandro_engine=warn", Level::info, "zandro_engine", false},
      // Directives that do not parse give the default, not silence.
      {"zandro_engine=loud", Level::info, "zandro_engine", true},
      {"zandro_engine=loud", Level::debug, "zandro_engine", false},
      {"debug,=info", Level::debug, "hyper", false},
      {"debug,=info", Level::info, "zandro_engine", true},
      {"zandro_engine=", Level::info, "zandro_engine", true},
      {"zandro engine", Level::info, "zandro_engine", true},
      {"trace,zandro_engine[span]=trace", Level::trace, "zandro_engine", false},
      {"trace,\xff", Level::trace, "zandro_engine", false},
      {"trace,\xff", Level::info, "zandro_engine", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? "\"" + *c.env + "\" " + c.target : "unset " + c.target);
    Filter filter = Filter::from_env(c.env ? c.env->c_str() : nullptr);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.written);
  }
}

}  // namespace
}  // namespace zandro::log
