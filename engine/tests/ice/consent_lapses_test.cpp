#include "ice/consent_lapses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandro::ice {
namespace {

using namespace std::chrono_literals;

// Failure reports of a connected pair at these seconds, and datagrams from
// the peer at those; for each report, whether consent expired with it.
TEST(ConsentLapses, ExpireOnceSilentReportsInARowCoverThirtySeconds) {
  struct Case {
    std::string what;
    std::vector<int> reports;
    std::vector<int> datagrams;
    std::string expired;  // one letter per report, "y" when it expired
  };
  const Case cases[] = {
      {"one lost check", {0}, {}, "n"},
      // Each report comes 10 s after the check that followed the last one.
      {"a blackout that never ends, next checks at once", {0, 10, 20}, {}, "nny"},
      {"a blackout that never ends, next checks 4 s later", {0, 14, 28}, {}, "nny"},
      {"a blackout that ends before the third window closes", {0, 12}, {}, "nn"},
      // Failed checks of our own, answering the peer's, between the windows.
      {"a one-way blackout", {0, 6, 12, 18, 21}, {}, "nnnny"},
      // An answer came between: each silence is counted on its own.
      {"lapses with answers between", {0, 18, 36, 54}, {}, "nnnn"},
      {"a new blackout after a recovery", {0, 12, 40, 52, 64}, {}, "nnnny"},
      // The first check of a new window was answered, a later one was lost:
      // the report comes later than a continuation could.
      {"lapses on a lossy path", {0, 16, 32, 48}, {}, "nnnn"},
      // The peer's datagrams came between: a blackout one way, then at once
      // the other way, is two silences; after the last datagram the silence
      // adds up again.
      {"traffic from the peer between lapses", {0, 10, 20, 30}, {5}, "nnny"},
      {"a datagram before the first report", {0, 10, 20}, {-1}, "nny"},
      {"traffic from the peer throughout", {0, 6, 12, 18, 24, 30}, {3, 9, 15, 21, 27}, "nnnnnn"},
  };
  for (const Case& c : cases) {
    ConsentLapses lapses;
    auto start = ConsentLapses::Clock::time_point() + 1h;
    auto datagram = c.datagrams.begin();
    std::string got;
    for (int at : c.reports) {
      for (; datagram != c.datagrams.end() && *datagram < at; ++datagram) lapses.heard();
      got += lapses.expired(start + std::chrono::seconds(at)) ? "y" : "n";
    }
    EXPECT_EQ(got, c.expired) << c.what;
  }
}

}  // namespace
}  // namespace zandro::ice
