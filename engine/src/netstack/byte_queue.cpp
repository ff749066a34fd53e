/*
 * Keeps a byte stream in fixed-size chunks taken from a pool, so bytes join at the tail and leave
 * at the head without being moved. Positions count from the start of chunk first_: unread bytes
 * begin at head_ and the next append lands at head_ + size_. Reading copies without removing;
 * consume is what returns chunks to the pool.
 */
#include "netstack/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace zandro::netstack {

std::unique_ptr<Chunk> ChunkPool::reuse() {
  // Only bytes written are ever read: no need to clear a new chunk.
  if (free_.empty()) return std::make_unique_for_overwrite<Chunk>();
  auto chunk = std::move(free_.back());
  free_.pop_back();
  return chunk;
}

std::unique_ptr<Chunk> ChunkPool::take() {
  charge(sizeof(Chunk), false);
  return reuse();
}

std::unique_ptr<Chunk> ChunkPool::take_within_budget() {
  if (!charge(sizeof(Chunk), true)) return nullptr;
  return reuse();
}

void ChunkPool::give(std::unique_ptr<Chunk> chunk) {
  // The refund comes even if the chunk is kept, so idle chunks in free_ are uncharged and both
  // take paths charge again.
  refund(sizeof(Chunk));
  if (free_.size() < keep_) free_.push_back(std::move(chunk));
}

bool ChunkPool::charge(size_t bytes, bool within_budget) {
  if (!budget_) return true;
  if (within_budget) return budget_->try_take(bytes);
  budget_->take(bytes);
  return true;
}

void ChunkPool::refund(size_t bytes) {
  if (budget_) budget_->give(bytes);
}

size_t ByteQueue::append(std::span<const uint8_t> data, bool within_budget) {
  size_t appended = 0;
  while (!data.empty()) {
    size_t end = head_ + size_;
    size_t used = end % chunk_size;
    if (end == (chunks_.size() - first_) * chunk_size) {
      auto chunk = within_budget ? pool_->take_within_budget() : pool_->take();
      // Bytes copied before a refusal stay queued, so the caller resumes from the returned count.
      if (!chunk) break;
      chunks_.push_back(std::move(chunk));
      used = 0;
    }
    size_t n = std::min(data.size(), chunk_size - used);
    std::memcpy(chunks_.back()->bytes.data() + used, data.data(), n);
    size_ += n;
    appended += n;
    data = data.subspan(n);
  }
  return appended;
}

// The caller keeps offset + out.size() within size_.
void ByteQueue::copy_out(size_t offset, std::span<uint8_t> out) const {
  size_t position = head_ + offset;
  uint8_t* to = out.data();
  size_t left = out.size();
  while (left > 0) {
    size_t index = first_ + position / chunk_size;
    size_t within = position % chunk_size;
    size_t n = std::min(left, chunk_size - within);
    std::memcpy(to, chunks_[index]->bytes.data() + within, n);
    to += n;
    position += n;
    left -= n;
  }
}

void ByteQueue::consume(size_t count) {
  count = std::min(count, size_);
  head_ += count;
  size_ -= count;
  size_t drop = head_ / chunk_size;
  // An emptied queue also gives back its partly filled last chunk, which the division leaves out.
  if (size_ == 0) {
    drop = chunks_.size() - first_;
    head_ = 0;
  }
  if (drop == 0) return;
  for (size_t i = 0; i < drop; ++i) pool_->give(std::move(chunks_[first_ + i]));
  first_ += drop;
  head_ %= chunk_size;
  if (first_ == chunks_.size()) {
    chunks_.clear();
    chunks_.shrink_to_fit();
    first_ = 0;
  } else if (2 * first_ >= chunks_.size()) {
    // Waiting until half the slots are spent keeps shifting cheap: of 8 slots, first_ = 3 erases
    // nothing, 4 moves the 4 live pointers down.
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(first_));
    first_ = 0;
  }
}

size_t ByteQueue::memory() const {
  return (chunks_.size() - first_) * sizeof(Chunk) + chunks_.capacity() * sizeof(chunks_[0]);
}

}  // namespace zandro::netstack
