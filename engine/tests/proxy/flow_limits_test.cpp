// Flow admission across the sessions of one exit-peer run.

#include "proxy/flow_limits.h"

#include <gtest/gtest.h>

#include <vector>

namespace zandro::proxy {
namespace {

std::vector<PermitPair> take(FlowLimit& limit, int count) {
  std::vector<PermitPair> taken;
  for (int i = 0; i < count; ++i) {
    auto pair = limit.try_acquire();
    EXPECT_TRUE(pair.has_value()) << "permit " << i + 1;
    if (pair) taken.push_back(std::move(*pair));
  }
  return taken;
}

TEST(FlowLimits, OneSessionCannotTakeMoreThanItsShare) {
  auto limits = FlowLimits::create();
  FlowLimit first(session_tcp_flows, limits->tcp);
  FlowLimit second(session_tcp_flows, limits->tcp);

  auto held = take(first, 256);
  EXPECT_FALSE(first.try_acquire().has_value());
  EXPECT_TRUE(second.try_acquire().has_value());
  EXPECT_EQ(limits->tcp->available(), 1024 - 256);

  // A flow's end makes room for the next one of its session.
  held.pop_back();
  EXPECT_TRUE(first.try_acquire().has_value());
}

TEST(FlowLimits, AFullRunRefusesEverySessionWithoutKeepingTheirPermits) {
  auto limits = FlowLimits::create();
  std::vector<FlowLimit> sessions;
  sessions.reserve(5);
  for (int i = 0; i < 5; ++i) sessions.emplace_back(session_tcp_flows, limits->tcp);
  std::vector<std::vector<PermitPair>> held;
  held.reserve(4);
  for (int i = 0; i < 4; ++i) held.push_back(take(sessions[i], 256));
  ASSERT_EQ(limits->tcp->available(), 0);

  // More refusals than the session has permits: a refusal that kept its
  // session permit would have emptied the session's pool by now.
  for (int attempt = 0; attempt < 300; ++attempt) {
    for (FlowLimit& session : sessions) ASSERT_FALSE(session.try_acquire().has_value()) << "attempt " << attempt;
  }
  held[0].pop_back();
  EXPECT_TRUE(sessions[4].try_acquire().has_value());
}

}  // namespace
}  // namespace zandro::proxy
