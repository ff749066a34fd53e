// The sender's record of the client's SACK reports.

#include "netstack/sack_scoreboard.h"

#include <gtest/gtest.h>

#include <vector>

namespace zandro::netstack {
namespace {

// Feeds SACK blocks to a SackScoreboard and compares its answers with ranges worked out by hand.
// The parameterised cases check the missing bytes, the lost edge and the walk over the holes; two
// further tests cover advancing past held ranges and the bound on memory. Positions are whole
// segments counted from base, and segment 4 straddles the wrap, so plain comparison of sequence
// numbers would go wrong there.
constexpr uint32_t base = 0xfffff000;  // the reports cross the sequence wrap
constexpr uint32_t mss = 1000;

// The sums wrap modulo 2^32: segs(4, 1) runs from 0xffffffa0 to 904.
SackBlock segs(uint32_t first, uint32_t count) {
  return {base + first * mss, base + (first + count) * mss};
}

struct ScoreboardCase {
  const char* name;
  std::vector<SackBlock> reports;  // one acknowledgement each, at `base`
  // Must be sorted and disjoint, since the test derives the expected gaps by walking it once.
  std::vector<SackBlock> held;     // the ranges expected, as segment numbers
  // The left end of the highest range with at least three segments held from there up: with 2 and
  // 10 to 13 held it is 10, and with fewer than three held it stays 0.
  uint32_t lost_edge;              // in segments from base, threshold 3
};

class ScoreboardTest : public ::testing::TestWithParam<ScoreboardCase> {};

TEST_P(ScoreboardTest, MergesReportsAndFindsTheLostEdge) {
  const auto& c = GetParam();
  SackScoreboard board;
  for (const SackBlock& b : c.reports) board.add(std::span<const SackBlock>(&b, 1), base, base + 20 * mss);
  uint32_t held = 0;
  for (const SackBlock& h : c.held) held += h.right - h.left;
  EXPECT_EQ(board.missing(base, base + 20 * mss), 20 * mss - held);
  EXPECT_EQ(board.lost_edge(base, 3, mss), base + c.lost_edge * mss);
  // The holes, walked from the start, are the gaps between the held ranges.
  std::vector<SackBlock> holes;
  uint32_t at = base;
  while (auto hole = board.next_hole(at, base + 20 * mss)) {
    holes.push_back(*hole);
    at = hole->right;
  }
  std::vector<SackBlock> gaps;
  at = base;
  for (const SackBlock& h : c.held) {
    // A range that starts where the last one ended leaves no gap; {segs(1, 7)} gives 0 to 1 here
    // and 8 to 20 below.
    if (h.left != at) gaps.push_back({at, h.left});
    at = h.right;
  }
  if (at != base + 20 * mss) gaps.push_back({at, base + 20 * mss});
  EXPECT_EQ(holes, gaps);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ScoreboardTest,
    ::testing::Values(
        ScoreboardCase{"none", {}, {}, 0}, ScoreboardCase{"one", {segs(2, 1)}, {segs(2, 1)}, 0},
        ScoreboardCase{"two_segments_not_enough", {segs(2, 2)}, {segs(2, 2)}, 0},
        ScoreboardCase{"three_segments_above", {segs(2, 3)}, {segs(2, 3)}, 2},
        ScoreboardCase{"three_ranges", {segs(2, 1), segs(4, 1), segs(6, 1)}, {segs(2, 1), segs(4, 1), segs(6, 1)}, 2},
        ScoreboardCase{"edge_is_the_lowest_range_needed", {segs(2, 1), segs(10, 4)}, {segs(2, 1), segs(10, 4)}, 10},
        ScoreboardCase{
            "overlapping_and_adjacent_merge", {segs(3, 2), segs(4, 3), segs(7, 1), segs(1, 2)}, {segs(1, 7)}, 1},
        ScoreboardCase{"below_the_ack_or_beyond_what_was_sent_ignored",
                       {{base - 5 * mss, base}, {base + 19 * mss, base + 21 * mss}, segs(5, 1)},
                       {segs(5, 1)},
                       0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scoreboard, ForgetsWhatTheAcknowledgementPassesAndIsEmptyWhenIdle) {
  SackScoreboard board;
  std::vector<SackBlock> blocks{segs(2, 2), segs(6, 2)};
  EXPECT_TRUE(board.add(blocks, base, base + 20 * mss));
  EXPECT_FALSE(board.add(blocks, base, base + 20 * mss));  // nothing new
  board.advance(base + 3 * mss);
  // The first range is cut to segment 3, so of segments 3 to 7 only 4 and 5 are missing.
  EXPECT_EQ(board.missing(base + 3 * mss, base + 8 * mss), 2 * mss);
  board.advance(base + 8 * mss);
  EXPECT_TRUE(board.empty());
  EXPECT_EQ(board.memory(), 0u);
}

TEST(Scoreboard, StaysBounded) {
  SackScoreboard board;
  for (uint32_t i = 0; i < 200; ++i) {
    // Odd segments never touch, so no two reports can merge.
    SackBlock b = segs(2 * i + 1, 1);
    board.add(std::span<const SackBlock>(&b, 1), base, base + 1000 * mss);
  }
  EXPECT_LE(board.memory(), SackScoreboard::max_ranges * 2 * sizeof(SackBlock));
  // The lowest reports are the ones kept.
  EXPECT_EQ(board.missing(base, base + 2 * mss), mss);
}

}  // namespace
}  // namespace zandro::netstack
