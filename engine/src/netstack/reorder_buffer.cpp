/*
 * Holds out-of-order bytes in chunks indexed by their distance from base_, beside a sorted list of
 * ranges that says which of those bytes have arrived. insert() finds the ranges a segment meets,
 * secures its chunks, copies the data and then merges the ranges. sack_blocks() reports ranges by
 * looking up the bytes noted in recent_, and release_below() returns chunks to the pool once
 * delivery has passed them. While data is held, base_ moves only by whole chunks, so the remaining
 * chunks keep their alignment.
 */
#include "netstack/reorder_buffer.h"

#include <algorithm>
#include <cstring>

namespace zandro::netstack {

Chunk* ReorderBuffer::chunk_for(uint32_t seq, bool within_budget) {
  // Unsigned subtraction gives the right offset across a sequence wrap, provided seq is not before
  // base_.
  size_t index = (seq - base_) / chunk_size;
  if (index >= chunks_.size()) chunks_.resize(index + 1);
  if (!chunks_[index]) chunks_[index] = within_budget ? pool_->take_within_budget() : pool_->take();
  return chunks_[index].get();
}

void ReorderBuffer::copy_in(uint32_t seq, std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t offset = seq - base_;
    size_t within = offset % chunk_size;
    size_t n = std::min(data.size(), chunk_size - within);
    std::memcpy(chunks_[offset / chunk_size]->bytes.data() + within, data.data(), n);
    seq += static_cast<uint32_t>(n);
    data = data.subspan(n);
  }
}

ReorderBuffer::Insert ReorderBuffer::insert(uint32_t next, uint32_t seq, std::span<const uint8_t> data,
                                            bool within_budget) {
  if (data.empty()) return Insert::duplicate;
  uint32_t end = seq + static_cast<uint32_t>(data.size());
  // A dropped insert can leave chunks with no range. They go back before base_ moves, because a
  // chunk's index means nothing without the base it was made for.
  if (ranges_.empty()) {
    clear();
    base_ = next;
  }
  // The ranges that overlap or touch [seq, end) merge with it.
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), seq,
                                [](const SackBlock& r, uint32_t s) { return seq_lt(r.right, s); });
  auto last = first;
  // Counts the segment's bytes that are already here. With [100,200) and [250,300) held, a segment
  // [150,260) finds 50 + 10 = 60 held, so 50 are new and the merged range is [100,300).
  size_t held = 0;
  while (last != ranges_.end() && seq_le(last->left, end)) {
    uint32_t from = seq_lt(last->left, seq) ? seq : last->left;
    uint32_t to = seq_lt(last->right, end) ? last->right : end;
    if (seq_lt(from, to)) held += to - from;
    ++last;
  }
  if (held == data.size()) {
    touch(seq);
    return Insert::duplicate;
  }
  // Only a segment that meets no range adds one, so at the limit a segment that extends or joins
  // ranges is still taken.
  if (first == last && ranges_.size() >= max_ranges) return Insert::dropped;
  // Room for every chunk the segment touches before anything is written.
  for (uint32_t at = seq - (seq - base_) % chunk_size; seq_lt(at, end); at += chunk_size) {
    // Leaving here changes neither ranges_ nor bytes_; chunks already obtained stay in place for a
    // later segment.
    if (!chunk_for(at, within_budget)) return Insert::dropped;
  }
  copy_in(seq, data);
  bytes_ += data.size() - held;
  SackBlock merged{seq, end};
  if (first != last) {
    if (seq_lt(first->left, merged.left)) merged.left = first->left;
    if (seq_gt(std::prev(last)->right, merged.right)) merged.right = std::prev(last)->right;
    *first = merged;
    ranges_.erase(std::next(first), last);
  } else {
    ranges_.insert(first, merged);
  }
  touch(seq);
  return Insert::held;
}

// Call only once ranges_ covers seq, since the lookup finds the merged range by that byte.
void ReorderBuffer::touch(uint32_t seq) {
  // The latest first; an entry for a range the latest one has merged with
  // would only repeat it.
  auto same_range = [&](uint32_t a) {
    auto r = std::lower_bound(ranges_.begin(), ranges_.end(), seq,
                              [](const SackBlock& b, uint32_t s) { return seq_le(b.right, s); });
    return r != ranges_.end() && seq_le(r->left, a) && seq_lt(a, r->right);
  };
  size_t kept = 0;
  std::array<uint32_t, 4> recent{};
  recent[kept++] = seq;
  for (size_t i = 0; i < recent_count_ && kept < recent.size(); ++i) {
    if (!same_range(recent_[i])) recent[kept++] = recent_[i];
  }
  recent_ = recent;
  recent_count_ = kept;
}

size_t ReorderBuffer::sack_blocks(std::span<SackBlock> out) const {
  size_t n = 0;
  for (size_t i = 0; i < recent_count_ && n < out.size(); ++i) {
    uint32_t seq = recent_[i];
    auto r = std::lower_bound(ranges_.begin(), ranges_.end(), seq,
                              [](const SackBlock& b, uint32_t s) { return seq_le(b.right, s); });
    if (r == ranges_.end() || seq_gt(r->left, seq)) continue;  // delivered since
    if (std::find(out.begin(), out.begin() + static_cast<ptrdiff_t>(n), *r) !=
        out.begin() + static_cast<ptrdiff_t>(n)) {
      continue;
    }
    out[n++] = *r;
  }
  // Ranges not touched lately follow, the highest first: the newest data.
  for (auto r = ranges_.rbegin(); r != ranges_.rend() && n < out.size(); ++r) {
    if (std::find(out.begin(), out.begin() + static_cast<ptrdiff_t>(n), *r) ==
        out.begin() + static_cast<ptrdiff_t>(n)) {
      out[n++] = *r;
    }
  }
  return n;
}

// A chunk goes only when its end is at or below seq; the one seq falls inside stays, as it may
// hold later bytes.
void ReorderBuffer::release_below(uint32_t seq) {
  if (ranges_.empty()) {
    clear();
    return;
  }
  size_t drop = 0;
  while (drop < chunks_.size() && seq_le(base_ + static_cast<uint32_t>((drop + 1) * chunk_size), seq)) ++drop;
  for (size_t i = 0; i < drop; ++i) {
    if (chunks_[i]) pool_->give(std::move(chunks_[i]));
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(drop));
  base_ += static_cast<uint32_t>(drop * chunk_size);
}

// Counts vector capacity rather than size, which is why clear() also shrinks the vectors.
size_t ReorderBuffer::memory() const {
  size_t held = 0;
  for (const auto& c : chunks_) held += c ? sizeof(Chunk) : 0;
  return held + chunks_.capacity() * sizeof(chunks_[0]) + ranges_.capacity() * sizeof(SackBlock);
}

void ReorderBuffer::clear() {
  for (auto& c : chunks_) {
    if (c) pool_->give(std::move(c));
  }
  chunks_.clear();
  chunks_.shrink_to_fit();
  ranges_.clear();
  ranges_.shrink_to_fit();
  bytes_ = 0;
  recent_count_ = 0;
}

}  // namespace zandro::netstack
