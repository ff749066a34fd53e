#pragma once

// One queue of the impaired link's TUN interface: what the kernel sends into
// it comes back out of it lost, duplicated, delayed, or at once ahead of the
// delayed packets (reordered), each wire packet drawn for on its own.
//
// The link must outrun the fastest flow it carries. Each read and write is a
// system call, so the interface hands over TCP and UDP super-packets whole
// (offloads with a virtio header) and they go back whole unless their segments
// meet different fates; packets wait in a chunked arena that is reused, not
// allocated per packet; and with one delay for all, departures come due in
// the order they were queued, so a FIFO is the timer queue.

#include <time.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/fd.h"

namespace lab {

struct Impairment {
  int64_t delay_ns = 0;
  double loss = 0;
  double duplicate = 0;
  double reorder = 0;
};

struct LinkCounts {
  uint64_t packets = 0;
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t unwritten = 0;  // writes the interface refused: packets lost of the link's own accord

  LinkCounts& operator+=(const LinkCounts& other);
};

// xoshiro256**: a draw for every packet, far cheaper than the secure source
// that seeds it.
class Draws {
 public:
  Draws();
  // True with probability `p`.
  bool happens(double p);

 private:
  uint64_t s_[4];
};

struct Chunk;

// Memory for packets in flight, in chunks that go back to a free list once no
// queued packet points into them.
class Arena {
 public:
  Arena();
  ~Arena();
  // `size` bytes (at most max_packet) for `holders` departures.
  uint8_t* allocate(size_t size, uint32_t holders, Chunk*& chunk);
  void release(Chunk* chunk);

 private:
  Chunk* take();
  void recycle_if_unheld(Chunk* chunk);

  std::vector<std::unique_ptr<Chunk>> owned_;
  std::vector<Chunk*> free_;
  Chunk* current_;
};

struct Departure {
  int64_t due_ns;
  Chunk* chunk;
  const uint8_t* bytes;
  uint32_t size;
};

// A FIFO that grows by doubling and never shrinks.
class Departures {
 public:
  bool empty() const { return head_ == tail_; }
  const Departure& front() const { return slots_[head_ & (slots_.size() - 1)]; }
  void pop() { ++head_; }
  void push(const Departure& d);

 private:
  std::vector<Departure> slots_ = std::vector<Departure>(4096);
  size_t head_ = 0;
  size_t tail_ = 0;
};

class ImpairedLink {
 public:
  // Bytes the interface may hand over at once: a virtio header and a
  // super-packet of up to 64 KiB.
  static constexpr size_t max_packet = 65536 + 256;

  // `fd`: a non-blocking queue of the interface; `stop`: readable once the
  // link is to end.
  ImpairedLink(zandro::Fd fd, const Impairment& impairment, int stop);

  // Until `stop` is readable.
  void run();

  const LinkCounts& counts() const { return counts_; }

 private:
  enum class Written { all, batch, blocked };

  const timespec* timeout(Written written);
  bool read_batch();
  void impair(const uint8_t* packet, size_t size, int64_t now);
  void queue(const uint8_t* bytes, size_t size, int64_t now, bool duplicate);
  Written write_due(int64_t now);

  zandro::Fd fd_;
  Impairment impairment_;
  int stop_;
  Draws draws_;
  Arena arena_;
  Departures immediate_;
  Departures delayed_;
  LinkCounts counts_;
  std::unique_ptr<uint8_t[]> scratch_{new uint8_t[max_packet]};
  std::vector<uint8_t> fates_;
  timespec wait_{};
};

}  // namespace lab
