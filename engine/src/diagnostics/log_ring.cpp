#include "diagnostics/log_ring.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "base/utf8.h"
#include "json/write.h"

namespace zandro::diagnostics {
namespace {

// The oldest part goes first, and only whole characters, so what remains is
// always a suffix of `text` that is itself valid UTF-8.
std::string fit_json_limit(std::string text) {
  while (json::string_size(text) > snapshot_json_limit) {
    size_t cut = text.size() / 2;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  }
  return text;
}

// Concurrent writers' lines must not interleave on standard error; the stdio
// lock also orders them with anything printed through stderr.
class StderrLock {
 public:
  StderrLock() { flockfile(stderr); }
  ~StderrLock() { funlockfile(stderr); }
  StderrLock(const StderrLock&) = delete;
  StderrLock& operator=(const StderrLock&) = delete;
};

Result<void> write_stderr(std::string_view bytes) {
  StderrLock lock;
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      return Error("failed to write whole buffer");
    } else if (errno == EBADF) {
      return success();  // nobody is reading standard error
    } else if (errno != EINTR) {
      return Error::system(errno);
    }
  }
  return success();
}

}  // namespace

class LogRing::Guard {
 public:
  explicit Guard(const LogRing& ring) : ring_(ring), lock_(ring.mutex_), exceptions_(std::uncaught_exceptions()) {}
  // Runs before lock_ is released, so no one sees the ring unmarked.
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) ring_.broken_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  const LogRing& ring_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

LogRing& LogRing::process() {
  // Never destroyed: threads may still log while the process exits.
  static LogRing* ring = new LogRing();
  return *ring;
}

void LogRing::append(std::string_view bytes) {
  Guard guard(*this);
  if (broken_ || bytes.empty()) return;
  if (bytes.size() > log_ring_capacity) bytes.remove_prefix(bytes.size() - log_ring_capacity);
  if (storage_.empty()) storage_.resize(log_ring_capacity);

  size_t end = (start_ + size_) % log_ring_capacity;
  size_t first = std::min(bytes.size(), log_ring_capacity - end);
  std::copy_n(bytes.data(), first, storage_.data() + end);
  std::copy_n(bytes.data() + first, bytes.size() - first, storage_.data());

  size_t total = size_ + bytes.size();
  if (total > log_ring_capacity) start_ = (start_ + total - log_ring_capacity) % log_ring_capacity;
  size_ = std::min(total, log_ring_capacity);
}

std::string LogRing::snapshot() const {
  Guard guard(*this);
  if (broken_) return std::string(log_unavailable);
  if (size_ == 0) return "";
  std::string raw;
  raw.reserve(size_);
  size_t first = std::min(size_, log_ring_capacity - start_);
  raw.append(storage_.data() + start_, first);
  raw.append(storage_.data(), size_ - first);
  return fit_json_limit(replace_invalid_utf8(raw));
}

Result<size_t> LogWriter::write(std::string_view bytes) const {
  LogRing::process().append(bytes);
  TRY(write_stderr(bytes));
  return bytes.size();
}

std::string snapshot() {
  return LogRing::process().snapshot();
}

}  // namespace zandro::diagnostics
