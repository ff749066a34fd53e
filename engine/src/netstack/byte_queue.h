#pragma once

// A FIFO of bytes in fixed-size chunks taken from a pool shared by the
// connections of one stack, so that a connection holds memory only for the
// data it has in flight and an idle one holds none. The pool counts every
// chunk a queue holds against the shared memory budget, if there is one.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "netstack/memory_budget.h"

namespace zandro::netstack {

inline constexpr size_t chunk_size = 4096;

struct Chunk {
  std::array<uint8_t, chunk_size> bytes;
};

// Keeps a few freed chunks for reuse, so steady traffic allocates nothing.
// A chunk is on the budget from take() until give().
class ChunkPool {
 public:
  explicit ChunkPool(size_t keep, std::shared_ptr<MemoryBudget> budget = nullptr)
      : keep_(keep), budget_(std::move(budget)) {}
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // A chunk whatever the budget's limit.
  std::unique_ptr<Chunk> take();
  // A chunk if the budget's limit allows it; none otherwise.
  std::unique_ptr<Chunk> take_within_budget();
  void give(std::unique_ptr<Chunk> chunk);
  size_t idle() const { return free_.size(); }

  // Buffered bytes held outside chunks go on the same budget: whatever its
  // limit, or (`within_budget`) only if it allows them.
  bool charge(size_t bytes, bool within_budget);
  void refund(size_t bytes);
  // Whether the budget's limit would now admit `bytes` more.
  bool affordable(size_t bytes) const { return !budget_ || budget_->room() >= bytes; }

 private:
  std::unique_ptr<Chunk> reuse();

  size_t keep_;
  std::shared_ptr<MemoryBudget> budget_;
  std::vector<std::unique_ptr<Chunk>> free_;
};

class ByteQueue {
 public:
  explicit ByteQueue(ChunkPool& pool) : pool_(&pool) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Appends all of `data`, whatever the budget's limit.
  void append(std::span<const uint8_t> data) { append(data, false); }
  // Appends as much of `data` as the budget's limit finds chunks for;
  // returns the bytes appended.
  size_t append_within_budget(std::span<const uint8_t> data) { return append(data, true); }
  // Copies bytes from `offset` on into `out` without taking them out.
  void copy_out(size_t offset, std::span<uint8_t> out) const;
  void consume(size_t count);
  void clear() { consume(size_); }
  // Bytes of heap memory this queue holds.
  size_t memory() const;

 private:
  size_t append(std::span<const uint8_t> data, bool within_budget);

  ChunkPool* pool_;
  // Chunks before first_ were given back already; their slots go in bulk,
  // so that taking from the front stays cheap however long the queue.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t first_ = 0;
  size_t head_ = 0;  // offset of the first byte in chunks_[first_]
  size_t size_ = 0;
};

}  // namespace zandro::netstack
