/*
 * Keeps the reported bytes as sorted ranges that neither overlap nor touch, an order the lookups
 * depend on. add() merges blocks in, advance() trims the front as the cumulative acknowledgement
 * moves, and the remaining queries only read.
 */
#include "netstack/sack_scoreboard.h"

#include <algorithm>

namespace zandro::netstack {

bool SackScoreboard::add(std::span<const SackBlock> blocks, uint32_t una, uint32_t max) {
  bool grew = false;
  for (SackBlock b : blocks) {
    if (seq_le(b.right, b.left) || seq_le(b.right, una) || seq_gt(b.right, max)) continue;
    // A block that straddles una is clipped rather than ignored.
    if (seq_lt(b.left, una)) b.left = una;
    auto first =
        std::find_if(ranges_.begin(), ranges_.end(), [&](const SackBlock& r) { return seq_ge(r.right, b.left); });
    auto last = first;
    while (last != ranges_.end() && seq_le(last->left, b.right)) ++last;
    if (first == last) {
      ranges_.insert(first, b);
      grew = true;
      if (ranges_.size() > max_ranges) ranges_.pop_back();
      continue;
    }
    SackBlock merged{seq_lt(first->left, b.left) ? first->left : b.left,
                     seq_gt(std::prev(last)->right, b.right) ? std::prev(last)->right : b.right};
    uint32_t before = 0;
    for (auto it = first; it != last; ++it) before += it->right - it->left;
    // The union is longer than its parts only if the block filled a gap or reached past an end:
    // [150,350) over [100,200) and [300,400) gives 300 against 200.
    grew = grew || merged.right - merged.left > before;
    *first = merged;
    ranges_.erase(std::next(first), last);
  }
  return grew;
}

void SackScoreboard::advance(uint32_t una) {
  auto done = std::find_if(ranges_.begin(), ranges_.end(), [&](const SackBlock& r) { return seq_gt(r.right, una); });
  ranges_.erase(ranges_.begin(), done);
  if (!ranges_.empty() && seq_lt(ranges_.front().left, una)) ranges_.front().left = una;
  if (ranges_.empty()) clear();
}

void SackScoreboard::clear() {
  ranges_.clear();
  ranges_.shrink_to_fit();
}

uint32_t SackScoreboard::missing(uint32_t from, uint32_t to) const {
  if (seq_ge(from, to)) return 0;
  uint32_t held = 0;
  for (const SackBlock& r : ranges_) {
    uint32_t left = seq_gt(r.left, from) ? r.left : from;
    uint32_t right = seq_lt(r.right, to) ? r.right : to;
    if (seq_lt(left, right)) held += right - left;
  }
  return to - from - held;
}

// Walks down from the highest range. With a threshold of 3 and an mss of 1000, a top range of 2500
// bytes exceeds 2000 and gives its left edge at once; small ranges need three.
uint32_t SackScoreboard::lost_edge(uint32_t una, uint32_t threshold, uint32_t mss) const {
  uint64_t bytes = 0;
  size_t count = 0;
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    bytes += it->right - it->left;
    ++count;
    if (count >= threshold || bytes > uint64_t{threshold - 1} * mss) return it->left;
  }
  return una;
}

// With [100,200) and [300,400) reported, from 150 moves to 200 and the hole is [200,300); from 300
// moves to 400, and the hole runs to limit.
std::optional<SackBlock> SackScoreboard::next_hole(uint32_t from, uint32_t limit) const {
  for (const SackBlock& r : ranges_) {
    if (seq_le(r.right, from)) continue;
    if (seq_lt(from, r.left)) break;
    from = r.right;  // inside a reported range: the hole starts after it
  }
  if (seq_ge(from, limit)) return std::nullopt;
  auto next = std::find_if(ranges_.begin(), ranges_.end(), [&](const SackBlock& r) { return seq_gt(r.left, from); });
  uint32_t right = next != ranges_.end() && seq_lt(next->left, limit) ? next->left : limit;
  return SackBlock{from, right};
}

}  // namespace zandro::netstack
