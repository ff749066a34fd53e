#include "fake_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace zandro::testutil {
namespace {

// Waits for `fd` to become readable; false when `stop` is signalled first.
bool wait_readable(int fd, int stop) {
  pollfd fds[] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return fds[1].revents == 0;
}

}  // namespace

FakeService::FakeService(std::string socket_path, std::optional<ipc::Response> reply) : path_(std::move(socket_path)) {
  if (reply) {
    std::string line;
    reply->serialize(line);
    reply_line_ = line + "\n";
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path_;
  EXPECT_EQ(::listen(listener_, 8), 0);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

FakeService::~FakeService() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stop_, &one, sizeof one);
  thread_.join();
  for (int fd : unanswered_) ::close(fd);
  ::close(listener_);
  ::close(stop_);
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeService::serve() {
  while (wait_readable(listener_, stop_)) {
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    if (!read_request(connection)) {
      ::close(connection);
      return;
    }
    if (!reply_line_) {
      unanswered_.push_back(connection);
      continue;
    }
    [[maybe_unused]] ssize_t written = ::send(connection, reply_line_->data(), reply_line_->size(), MSG_NOSIGNAL);
    ::close(connection);
  }
}

bool FakeService::read_request(int connection) {
  std::string line;
  while (line.empty() || line.back() != '\n') {
    if (!wait_readable(connection, stop_)) return false;
    char c;
    if (::read(connection, &c, 1) != 1) break;
    line += c;
  }
  std::lock_guard lock(mutex_);
  requests_.push_back(line);
  return true;
}

}  // namespace zandro::testutil
