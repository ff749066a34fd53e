#pragma once

// A broker stand-in on 127.0.0.1 for plain HTTP: every request gets the one
// scripted reply and the connection closes. It records each request's target.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_thread.h"

namespace zandro::testutil {

// A complete HTTP/1.1 reply that closes its connection.
inline std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

class TinyBroker {
 public:
  explicit TinyBroker(std::string reply) : reply_(std::move(reply)) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener);
      throw std::runtime_error("cannot start the broker stand-in");
    }
    port_ = ntohs(address.sin_port);
    server_.emplace(listener, [this](int connection) { answer(connection); });
  }
  TinyBroker(const TinyBroker&) = delete;
  TinyBroker& operator=(const TinyBroker&) = delete;
  ~TinyBroker() { server_.reset(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // "GET /path HTTP/1.1" of each request so far.
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mutex_);
    return request_lines_;
  }

 private:
  void answer(int connection) {
    std::string head;
    char chunk[1024];
    while (head.find("\r\n\r\n") == std::string::npos && server_->wait_readable(connection)) {
      ssize_t n = ::read(connection, chunk, sizeof chunk);
      if (n <= 0) break;
      head.append(chunk, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      request_lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    (void)::send(connection, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  }

  std::string reply_;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> request_lines_;
  std::optional<ServerThread> server_;  // last: it stops before what it uses goes
};

}  // namespace zandro::testutil
