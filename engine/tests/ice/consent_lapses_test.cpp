#include "ice/consent_lapses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandro::ice {
namespace {

using namespace std::chrono_literals;

// Failure reports of a connected pair, at these seconds; for each, whether
// consent expired with it.
TEST(ConsentLapses, ExpireOnceReportsInARowCoverThirtySeconds) {
  struct Case {
    std::string what;
    std::vector<int> reports;
    std::string expired;  // one letter per report, "y" when it expired
  };
  const Case cases[] = {
      {"one lost check", {0}, "n"},
      // Each report comes 10 s after the check that followed the last one.
      {"a blackout that never ends, next checks at once", {0, 10, 20}, "nny"},
      {"a blackout that never ends, next checks 6 s later", {0, 16, 32}, "nny"},
      {"a blackout that ends before the third window closes", {0, 12}, "nn"},
      // Failed checks of our own, answering the peer's, between the windows.
      {"a one-way blackout", {0, 6, 12, 18, 21}, "nnnny"},
      // An answer came between: each silence is counted on its own.
      {"lapses with answers between", {0, 18, 36, 54}, "nnnn"},
      {"a new blackout after a recovery", {0, 12, 40, 52, 64}, "nnnny"},
  };
  for (const Case& c : cases) {
    ConsentLapses lapses;
    auto start = ConsentLapses::Clock::time_point() + 1h;
    std::string got;
    for (int at : c.reports) got += lapses.expired(start + std::chrono::seconds(at)) ? "y" : "n";
    EXPECT_EQ(got, c.expired) << c.what;
  }
}

}  // namespace
}  // namespace zandro::ice
