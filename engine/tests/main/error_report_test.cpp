#include "main/error_report.h"

#include <gtest/gtest.h>

namespace zandro::main {
namespace {

// An error whose chain is `messages`, outermost first.
Error chain(std::vector<std::string> messages) {
  Error error(messages.back());
  for (size_t i = messages.size() - 1; i-- > 0;) error = Error(messages[i], std::move(error));
  return error;
}

TEST(ErrorReport, Layouts) {
  const struct {
    std::vector<std::string> chain;
    std::string report;
  } cases[] = {
      {{"Failed to start"}, "Error: Failed to start\n"},
      {{"Cannot reach the service at /run/zandro/control.sock", "Connection refused (os error 111)"},
       "Error: Cannot reach the service at /run/zandro/control.sock\n"
       "\n"
       "Caused by:\n"
       "    Connection refused (os error 111)\n"},
      {{"Session failed", "Broker request failed", "timed out"},
       "Error: Session failed\n"
       "\n"
       "Caused by:\n"
       "    0: Broker request failed\n"
       "    1: timed out\n"},
      {{"Session failed", "first line\nsecond line"},
       "Error: Session failed\n"
       "\n"
       "Caused by:\n"
       "    first line\n"
       "    second line\n"},
      {{"Session failed", "first line\nsecond line", "root\ncause"},
       "Error: Session failed\n"
       "\n"
       "Caused by:\n"
       "    0: first line\n"
       "       second line\n"
       "    1: root\n"
       "       cause\n"},
      // The outermost message is not indented: it is not a cause.
      {{"top\nmore"}, "Error: top\nmore\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(format_error_report(chain(c.chain)), c.report);
  }
}

TEST(ErrorReport, IndicesStayRightAlignedPastNine) {
  std::vector<std::string> messages{"top"};
  for (int i = 0; i < 11; ++i) messages.push_back("cause " + std::to_string(i));
  std::string report = format_error_report(chain(messages));
  EXPECT_NE(report.find("\n    9: cause 9\n   10: cause 10\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace zandro::main
