#include "netstack/byte_queue.h"

#include <algorithm>
#include <cstring>

namespace zandro::netstack {

std::unique_ptr<Chunk> ChunkPool::take() {
  if (free_.empty()) return std::make_unique<Chunk>();
  auto chunk = std::move(free_.back());
  free_.pop_back();
  return chunk;
}

void ChunkPool::give(std::unique_ptr<Chunk> chunk) {
  if (free_.size() < keep_) free_.push_back(std::move(chunk));
}

void ByteQueue::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t end = head_ + size_;
    size_t used = end % chunk_size;
    if (end == chunks_.size() * chunk_size) {
      chunks_.push_back(pool_->take());
      used = 0;
    }
    size_t n = std::min(data.size(), chunk_size - used);
    std::memcpy(chunks_.back()->bytes.data() + used, data.data(), n);
    size_ += n;
    data = data.subspan(n);
  }
}

void ByteQueue::copy_out(size_t offset, std::span<uint8_t> out) const {
  size_t position = head_ + offset;
  uint8_t* to = out.data();
  size_t left = out.size();
  while (left > 0) {
    size_t index = position / chunk_size;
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
  if (size_ == 0) {
    drop = chunks_.size();
    head_ = 0;
  }
  if (drop == 0) return;
  for (size_t i = 0; i < drop; ++i) pool_->give(std::move(chunks_[i]));
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(drop));
  head_ %= chunk_size;
  if (chunks_.empty()) chunks_.shrink_to_fit();
}

size_t ByteQueue::memory() const {
  return chunks_.size() * sizeof(Chunk) + chunks_.capacity() * sizeof(chunks_[0]);
}

}  // namespace zandro::netstack
