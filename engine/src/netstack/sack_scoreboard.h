#pragma once

// What the client has reported holding beyond the cumulative acknowledgement
// (its SACK blocks), as disjoint ranges of our sequence space. The sender
// uses it to tell lost segments from ones merely delayed and to resend only
// the holes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/tcp_segment.h"

namespace zandro::netstack {

class SackScoreboard {
 public:
  // At most this many ranges are kept; beyond it the highest are forgotten,
  // which only makes the sender resend more than needed.
  static constexpr size_t max_ranges = 32;

  // Records the blocks of one acknowledgement; blocks outside (una, max] are
  // ignored. Returns whether any byte was newly reported.
  bool add(std::span<const SackBlock> blocks, uint32_t una, uint32_t max);
  // Forgets what lies below the cumulative acknowledgement `una`.
  void advance(uint32_t una);
  void clear();
  bool empty() const { return ranges_.empty(); }
  // One past the highest byte reported.
  uint32_t highest() const { return ranges_.back().right; }
  // Bytes of [from, to) the client has not reported.
  uint32_t missing(uint32_t from, uint32_t to) const;
  // The edge below which every unreported byte counts as lost: the left edge
  // of the range where at least `threshold` ranges, or more than
  // (threshold - 1) * mss bytes, have been reported above. `una` when none.
  uint32_t lost_edge(uint32_t una, uint32_t threshold, uint32_t mss) const;
  // The first unreported range at or after `from` that starts before
  // `limit`, its right edge capped at `limit`.
  std::optional<SackBlock> next_hole(uint32_t from, uint32_t limit) const;
  size_t memory() const { return ranges_.capacity() * sizeof(SackBlock); }

 private:
  std::vector<SackBlock> ranges_;  // sorted, disjoint, never adjacent
};

}  // namespace zandro::netstack
