#pragma once

// A FIFO of bytes in fixed-size chunks taken from a pool shared by the
// connections of one stack, so that a connection holds memory only for the
// data it has in flight and an idle one holds none.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zandro::netstack {

inline constexpr size_t chunk_size = 4096;

struct Chunk {
  std::array<uint8_t, chunk_size> bytes;
};

// Keeps a few freed chunks for reuse, so steady traffic allocates nothing.
class ChunkPool {
 public:
  explicit ChunkPool(size_t keep) : keep_(keep) {}
  std::unique_ptr<Chunk> take();
  void give(std::unique_ptr<Chunk> chunk);
  size_t idle() const { return free_.size(); }

 private:
  size_t keep_;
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
  void append(std::span<const uint8_t> data);
  // Copies bytes from `offset` on into `out` without taking them out.
  void copy_out(size_t offset, std::span<uint8_t> out) const;
  void consume(size_t count);
  void clear() { consume(size_); }
  // Bytes of heap memory this queue holds.
  size_t memory() const;

 private:
  ChunkPool* pool_;
  std::vector<std::unique_ptr<Chunk>> chunks_;
  size_t head_ = 0;  // offset of the first byte in chunks_[0]
  size_t size_ = 0;
};

}  // namespace zandro::netstack
