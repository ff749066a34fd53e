#pragma once

// Segments that arrived ahead of a hole, kept as disjoint ranges of sequence
// space until the hole fills. The ranges are also the SACK blocks to report.
// The bytes held are on the stack's memory budget, through its chunk pool.

#include <cstdint>
#include <span>
#include <vector>

#include "netstack/byte_queue.h"
#include "netstack/tcp_segment.h"

namespace zandro::netstack {

class ReorderBuffer {
 public:
  explicit ReorderBuffer(ChunkPool& account) : account_(&account) {}
  ReorderBuffer(const ReorderBuffer&) = delete;
  ReorderBuffer& operator=(const ReorderBuffer&) = delete;
  ~ReorderBuffer() { clear(); }

  // Holds `data` starting at `seq` (the caller keeps it inside the window).
  // Returns false when the data was dropped because too many ranges are
  // held, or (`within_budget`) because the budget has no room for its new
  // bytes.
  bool insert(uint32_t seq, std::span<const uint8_t> data, bool within_budget = false);
  // Data that now starts at or before `next` (the next expected byte), from
  // `next` on; appended to `out` and removed. Returns the bytes appended.
  template <class Sink>
  size_t take_ready(uint32_t next, Sink&& out);
  bool empty() const { return ranges_.empty(); }
  // Data bytes held.
  size_t bytes() const { return bytes_; }
  // Blocks to report, the one touched last first.
  size_t sack_blocks(std::span<SackBlock> out) const;
  size_t memory() const;
  void clear();

 private:
  struct Range {
    uint32_t seq;
    std::vector<uint8_t> data;
    uint32_t end() const { return seq + static_cast<uint32_t>(data.size()); }
  };
  static constexpr size_t max_ranges = 64;
  void release(const Range& range);

  ChunkPool* account_;
  std::vector<Range> ranges_;  // sorted by seq, disjoint, never adjacent
  size_t bytes_ = 0;           // on the budget
  uint32_t last_seq_ = 0;      // a byte of the range touched last
};

template <class Sink>
size_t ReorderBuffer::take_ready(uint32_t next, Sink&& out) {
  size_t taken = 0;
  while (!ranges_.empty() && seq_le(ranges_.front().seq, next)) {
    Range& r = ranges_.front();
    if (seq_gt(r.end(), next)) {
      auto fresh = std::span<const uint8_t>(r.data).subspan(next - r.seq);
      out(fresh);
      taken += fresh.size();
      next += static_cast<uint32_t>(fresh.size());
    }
    release(r);
    ranges_.erase(ranges_.begin());
  }
  if (ranges_.empty()) ranges_.shrink_to_fit();
  return taken;
}

}  // namespace zandro::netstack
