#include "main/stdin_reader.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "async/runtime.h"
#include "base/utf8.h"

namespace zandro::main {
namespace {

// Tells a blocking read on the pool that nobody waits for it any more.
class Wakeup {
 public:
  explicit Wakeup(int fd) : fd_(fd) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { ::close(fd_); }

  int fd() const { return fd_; }
  void signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

// Signals the wakeup however the awaiting coroutine ends; after a finished
// read nobody listens, so it changes nothing.
struct WakeOnExit {
  std::shared_ptr<Wakeup> wakeup;
  ~WakeOnExit() { wakeup->signal(); }
};

// Waits with poll rather than making the descriptor non-blocking: standard
// input often shares its open file description with standard output (a
// terminal, a socket), and O_NONBLOCK there would make status lines fail.
Result<std::string> read_when_ready(int fd, size_t size, const Wakeup& wakeup) {
  pollfd fds[] = {{fd, POLLIN, 0}, {wakeup.fd(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    if (fds[1].revents != 0) return std::string();
    std::string data(size, '\0');
    ssize_t n = ::read(fd, data.data(), size);
    if (n >= 0) {
      data.resize(static_cast<size_t>(n));
      return data;
    }
    // EAGAIN: someone else made the description non-blocking; poll again.
    if (errno != EINTR && errno != EAGAIN) return Error::system(errno);
  }
}

Task<Result<std::string>> read_some(int fd, size_t size) {
  int wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd < 0) co_return Error::system(errno);
  WakeOnExit on_exit{std::make_shared<Wakeup>(wake_fd)};
  auto read = [fd, size, wakeup = on_exit.wakeup] { return read_when_ready(fd, size, *wakeup); };
  co_return co_await async::run_blocking(std::move(read));
}

bool is_valid_utf8(const std::string& text) {
  return replace_invalid_utf8(text) == text;
}

}  // namespace

Task<Result<std::string>> StdinReader::read_line() {
  std::string line;
  while (true) {
    if (buffered_.empty()) {
      if (unread_allowance_ == 0) break;
      auto read = co_await read_some(fd_, unread_allowance_);
      buffered_ = CO_TRY(std::move(read));
      if (buffered_.empty()) break;
      unread_allowance_ -= buffered_.size();
    }
    size_t end = buffered_.find('\n');
    size_t taken = end == std::string::npos ? buffered_.size() : end + 1;
    line.append(buffered_, 0, taken);
    buffered_.erase(0, taken);
    if (end != std::string::npos) break;
  }
  if (!is_valid_utf8(line)) co_return Error("Standard input is not valid UTF-8");
  co_return line;
}

}  // namespace zandro::main
