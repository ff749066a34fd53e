#include "impaired_link.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/random.h"
#include "offload_segments.h"

namespace lab {
namespace {

constexpr size_t chunk_size = 4 << 20;
// Packets read or written before the other side gets its turn: the
// interface's queue keeps filling while the link writes, and due packets wait
// while it reads.
constexpr int batch_size = 64;

constexpr uint8_t fate_lost = 1;
constexpr uint8_t fate_duplicated = 2;
constexpr uint8_t fate_reordered = 4;  // shifted left by the copy's number

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

uint64_t rotl(uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

}  // namespace

struct Chunk {
  std::unique_ptr<uint8_t[]> bytes{new uint8_t[chunk_size]};
  size_t used = 0;
  uint32_t holders = 0;
};

LinkCounts& LinkCounts::operator+=(const LinkCounts& other) {
  packets += other.packets;
  lost += other.lost;
  duplicated += other.duplicated;
  reordered += other.reordered;
  unwritten += other.unwritten;
  return *this;
}

Draws::Draws() {
  for (uint64_t& word : s_) word = zandro::secure_random_u64();
}

bool Draws::happens(double p) {
  if (p <= 0) return false;
  uint64_t result = rotl(s_[1] * 5, 7) * 9;
  uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return static_cast<double>(result >> 11) * 0x1p-53 < p;
}

Arena::Arena() : current_(take()) {}
Arena::~Arena() = default;

uint8_t* Arena::allocate(size_t size, uint32_t holders, Chunk*& chunk) {
  // A chunk nobody holds starts over, which keeps a light load in few pages.
  if (!current_->holders) current_->used = 0;
  if (chunk_size - current_->used < size) {
    Chunk* full = current_;
    current_ = take();
    recycle_if_unheld(full);
  }
  chunk = current_;
  uint8_t* bytes = current_->bytes.get() + current_->used;
  current_->used += size;
  current_->holders += holders;
  return bytes;
}

void Arena::release(Chunk* chunk) {
  --chunk->holders;
  recycle_if_unheld(chunk);
}

Chunk* Arena::take() {
  if (free_.empty()) {
    owned_.push_back(std::make_unique<Chunk>());
    return owned_.back().get();
  }
  Chunk* chunk = free_.back();
  free_.pop_back();
  return chunk;
}

void Arena::recycle_if_unheld(Chunk* chunk) {
  if (chunk == current_ || chunk->holders) return;
  chunk->used = 0;
  free_.push_back(chunk);
}

void Departures::push(const Departure& d) {
  if (tail_ - head_ == slots_.size()) {
    std::vector<Departure> bigger(slots_.size() * 2);
    for (size_t i = head_; i != tail_; ++i) bigger[i - head_] = slots_[i & (slots_.size() - 1)];
    tail_ -= head_;
    head_ = 0;
    slots_ = std::move(bigger);
  }
  slots_[tail_++ & (slots_.size() - 1)] = d;
}

ImpairedLink::ImpairedLink(zandro::Fd fd, const Impairment& impairment, int stop)
    : fd_(std::move(fd)), impairment_(impairment), stop_(stop) {}

void ImpairedLink::run() {
  static constexpr timespec no_wait{0, 0};
  bool reading = false;
  while (true) {
    Written written = write_due(now_ns());
    bool busy = reading || written == Written::batch;
    short events = POLLIN | (written == Written::blocked ? POLLOUT : 0);
    pollfd fds[2] = {{fd_.get(), events, 0}, {stop_, POLLIN, 0}};
    if (ppoll(fds, 2, busy ? &no_wait : timeout(written), nullptr) < 0 && errno != EINTR) fail("poll");
    if (fds[1].revents) return;
    reading = (fds[0].revents & POLLIN) && read_batch();
  }
}

// Until the next departure; for as long as it takes while the interface
// takes no more or nothing waits.
const timespec* ImpairedLink::timeout(Written written) {
  if (written == Written::blocked || delayed_.empty()) return nullptr;
  int64_t ns = std::max<int64_t>(0, delayed_.front().due_ns - now_ns());
  wait_ = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return &wait_;
}

// Reads up to a batch; true when more may be waiting.
bool ImpairedLink::read_batch() {
  for (int i = 0; i < batch_size; ++i) {
    ssize_t size = read(fd_.get(), scratch_.get(), max_packet);
    if (size < 0) {
      if (errno == EAGAIN || errno == EINTR) return false;
      fail("read");
    }
    // Timed as it is read, not as the batch began: a packet that came in
    // meanwhile must not leave before its delay is up.
    impair(scratch_.get(), static_cast<size_t>(size), now_ns());
  }
  return true;
}

void ImpairedLink::impair(const uint8_t* bytes, size_t size, int64_t now) {
  OffloadedPacket packet({bytes, size});
  size_t segments = packet.segments();
  counts_.packets += segments;
  fates_.assign(segments, 0);
  bool plain = true;
  for (uint8_t& fate : fates_) {
    if (draws_.happens(impairment_.loss)) {
      ++counts_.lost;
      fate = fate_lost;
    } else {
      int copies = 1;
      if (draws_.happens(impairment_.duplicate)) {
        ++counts_.duplicated;
        fate |= fate_duplicated;
        copies = 2;
      }
      for (int copy = 0; copy < copies; ++copy) {
        if (draws_.happens(impairment_.reorder)) {
          ++counts_.reordered;
          fate |= fate_reordered << copy;
        }
      }
    }
    plain = plain && !fate;
  }
  // The common case: every segment delayed alike, so the super-packet goes
  // back whole.
  if (plain) {
    Departure d{now + impairment_.delay_ns, nullptr, nullptr, static_cast<uint32_t>(size)};
    uint8_t* kept = arena_.allocate(size, 1, d.chunk);
    std::memcpy(kept, bytes, size);
    d.bytes = kept;
    delayed_.push(d);
    return;
  }
  for (size_t i = 0; i < segments; ++i) {
    uint8_t fate = fates_[i];
    if (fate & fate_lost) continue;
    int copies = fate & fate_duplicated ? 2 : 1;
    Departure d{0, nullptr, nullptr, static_cast<uint32_t>(packet.segment_size(i))};
    uint8_t* kept = arena_.allocate(d.size, static_cast<uint32_t>(copies), d.chunk);
    packet.write_segment(i, kept);
    d.bytes = kept;
    for (int copy = 0; copy < copies; ++copy) {
      bool reordered = fate & (fate_reordered << copy);
      d.due_ns = reordered ? now : now + impairment_.delay_ns;
      (reordered ? immediate_ : delayed_).push(d);
    }
  }
}

// Writes what is due, the reordered packets first, up to a batch. A write
// that would block waits for the interface to take it (POLLOUT): the link
// drops nothing of its own.
ImpairedLink::Written ImpairedLink::write_due(int64_t now) {
  int written = 0;
  for (Departures* queue : {&immediate_, &delayed_}) {
    while (!queue->empty() && queue->front().due_ns <= now) {
      if (written == batch_size) return Written::batch;
      const Departure& d = queue->front();
      if (write(fd_.get(), d.bytes, d.size) < 0) {
        if (errno == EAGAIN) return Written::blocked;
        if (errno == EINTR) continue;
        ++counts_.unwritten;
      }
      arena_.release(d.chunk);
      queue->pop();
      ++written;
    }
  }
  return Written::all;
}

}  // namespace lab
