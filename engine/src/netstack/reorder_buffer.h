#pragma once

// Segments that arrived ahead of a hole, held until the hole fills. Their
// bytes sit at their place in the sequence space, in chunks from the stack's
// pool (and so on its memory budget), so that taking in a segment costs its
// own length however much is held, and a loss recovery that fills one hole
// under a window's worth of data copies each byte once. The held ranges are
// also the SACK blocks to report: the one holding the latest segment first,
// then the others most recently touched (RFC 2018, section 4).

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "netstack/byte_queue.h"
#include "netstack/tcp_segment.h"

namespace zandro::netstack {

class ReorderBuffer {
 public:
  // Ranges held at most: a client that scatters single bytes cannot make the
  // bookkeeping grow with the window.
  static constexpr size_t max_ranges = 1024;

  explicit ReorderBuffer(ChunkPool& pool) : pool_(&pool) {}
  ReorderBuffer(const ReorderBuffer&) = delete;
  ReorderBuffer& operator=(const ReorderBuffer&) = delete;
  ~ReorderBuffer() { clear(); }

  enum class Insert {
    held,       // new bytes taken
    duplicate,  // every byte was held already
    dropped,    // too many ranges, or (`within_budget`) no room on the budget
  };
  // Holds `data` starting at `seq`, beyond `next` (the next expected byte;
  // the caller keeps it inside the window).
  Insert insert(uint32_t next, uint32_t seq, std::span<const uint8_t> data, bool within_budget = false);
  // Data that now starts at or before `next`, from `next` on, handed to
  // `out` in order and removed. Returns the bytes handed over.
  template <class Sink>
  size_t take_ready(uint32_t next, Sink&& out);
  bool empty() const { return ranges_.empty(); }
  // Data bytes held.
  size_t bytes() const { return bytes_; }
  // Blocks to report, the most recently touched first.
  size_t sack_blocks(std::span<SackBlock> out) const;
  size_t memory() const;
  void clear();

 private:
  // The chunk holding `seq`, made if missing; null when the budget refuses.
  Chunk* chunk_for(uint32_t seq, bool within_budget);
  void copy_in(uint32_t seq, std::span<const uint8_t> data);
  // Gives back the chunks wholly below `seq`.
  void release_below(uint32_t seq);
  void touch(uint32_t seq);

  ChunkPool* pool_;
  // chunks_[i] covers [base_ + i * chunk_size, ...); null where nothing is held.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  uint32_t base_ = 0;
  std::vector<SackBlock> ranges_;  // sorted, disjoint, never adjacent
  size_t bytes_ = 0;
  std::array<uint32_t, 4> recent_{};  // a byte of each range touched lately, the latest first
  size_t recent_count_ = 0;
};

template <class Sink>
size_t ReorderBuffer::take_ready(uint32_t next, Sink&& out) {
  size_t taken = 0;
  while (!ranges_.empty() && seq_le(ranges_.front().left, next)) {
    SackBlock r = ranges_.front();
    ranges_.erase(ranges_.begin());
    bytes_ -= r.right - r.left;
    for (uint32_t at = next; seq_lt(at, r.right);) {
      size_t offset = at - base_;
      size_t within = offset % chunk_size;
      size_t n = std::min<size_t>(chunk_size - within, r.right - at);
      out(std::span<const uint8_t>(chunks_[offset / chunk_size]->bytes.data() + within, n));
      taken += n;
      at += static_cast<uint32_t>(n);
    }
    if (seq_gt(r.right, next)) next = r.right;
  }
  release_below(next);
  return taken;
}

}  // namespace zandro::netstack
