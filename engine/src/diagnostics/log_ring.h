#pragma once

// The last 8 KiB of the process's log output, kept in memory for the
// diagnostics request, and the sink that writes each log line there and to
// standard error. The ring takes its own lock: any thread may append to it or
// take a snapshot.

#include <cstddef>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zandro::diagnostics {

inline constexpr size_t log_ring_capacity = 8192;
// A snapshot travels as one JSON string inside one control-protocol line.
inline constexpr size_t snapshot_json_limit = 16128;
inline constexpr std::string_view log_unavailable = "Engine log unavailable";

// The most recent log output, as raw bytes: after any write it holds the last
// min(8192, bytes ever written) bytes, so it may begin inside a line or inside
// a character.
class LogRing {
 public:
  // Storage comes from `memory` on the first write and is kept from then on.
  explicit LogRing(std::pmr::memory_resource* memory = std::pmr::new_delete_resource()) : storage_(memory) {}
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // The one the process logs into.
  static LogRing& process();

  void append(std::string_view bytes);

  // The contents decoded as UTF-8 (each invalid sequence becomes U+FFFD),
  // shortened from the front by halves until its JSON string form fits in
  // snapshot_json_limit bytes; log_unavailable once the ring is broken.
  std::string snapshot() const;

 private:
  // Holds the lock; an exception leaving while it is held marks the ring
  // broken for good, since the contents may then be half-written.
  class Guard;

  mutable std::mutex mutex_;
  mutable bool broken_ = false;
  std::pmr::vector<char> storage_;  // circular, log_ring_capacity once allocated
  size_t start_ = 0;                // index of the oldest byte
  size_t size_ = 0;
};

// The logging sink: each event's line goes to the process's ring, then to
// standard error. Stateless; any thread may write.
struct LogWriter {
  // The number of bytes taken (all of them), or the error of standard error.
  // A closed standard error counts as written.
  Result<size_t> write(std::string_view bytes) const;
};

// The process ring's snapshot, for the diagnostics request.
std::string snapshot();

}  // namespace zandro::diagnostics
