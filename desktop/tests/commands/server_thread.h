#pragma once

// The accept loop the test servers share: it owns a listening socket and runs
// on a thread of its own, handing each connection in turn to the server,
// until the server is dropped. Waits inside a connection end then as well, so
// no stand-in can keep a test from finishing.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace zandro::testutil {

class ServerThread {
 public:
  using Serve = std::function<void(int connection)>;

  // `listener` is bound and listening; it is closed with this object.
  ServerThread(int listener, Serve serve) : listener_(listener), serve_(std::move(serve)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("cannot start a test server");
    thread_ = std::thread([this] { run(); });
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;
  ~ServerThread() {
    char byte = 0;
    (void)::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  // Waits until `fd` can be read; false once the server is stopping.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

 private:
  void run() {
    while (wait_readable(listener_)) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve_(connection);
      ::close(connection);
    }
  }

  int listener_;
  Serve serve_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace zandro::testutil
