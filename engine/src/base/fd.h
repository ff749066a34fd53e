#pragma once

// Fd: the one owner of a file descriptor, which closes it when dropped. Move
// it to hand the descriptor on; release() gives it up to a caller that takes
// over closing it. Not for sharing between threads while one may close it.

#include <unistd.h>

#include <utility>

namespace zandro {

// Owns a file descriptor and closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

}  // namespace zandro
