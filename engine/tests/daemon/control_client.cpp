#include "daemon/control_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace zandro::daemon {

namespace {

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ControlClient::ControlClient(const std::string& socket_path) : fd_(connect_to(socket_path)) {
  EXPECT_GE(fd_, 0) << "cannot connect to " << socket_path << ": " << std::strerror(errno);
}

ControlClient::ControlClient(ControlClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

ControlClient::~ControlClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<ControlClient> ControlClient::try_connect(const std::string& socket_path) {
  int fd = connect_to(socket_path);
  if (fd < 0) return std::nullopt;
  return ControlClient(fd);
}

void ControlClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      ADD_FAILURE() << "cannot send to the service: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ControlClient::send(const ipc::Request& request) {
  std::string line;
  request.serialize(line);
  line += '\n';
  send(line);
}

bool ControlClient::receive(std::chrono::steady_clock::time_point deadline, Wait wait) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd fd{fd_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
    if (wait == Wait::fail_at_deadline)
      ADD_FAILURE() << "the service neither answered nor closed the connection in time";
    return false;
  }
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ControlClient::read_line(std::chrono::milliseconds limit) {
  return next_line(limit, Wait::fail_at_deadline);
}

std::optional<std::string> ControlClient::try_read_line(std::chrono::milliseconds limit) {
  return next_line(limit, Wait::stop_at_deadline);
}

std::optional<std::string> ControlClient::next_line(std::chrono::milliseconds limit, Wait wait) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    if (!receive(deadline, wait)) return std::nullopt;
  }
  std::string line = pending_.substr(0, end + 1);
  pending_.erase(0, end + 1);
  return line;
}

std::optional<ipc::Response> ControlClient::read_response(std::chrono::milliseconds limit) {
  auto line = read_line(limit);
  if (!line) return std::nullopt;
  auto response = ipc::Response::parse(*line);
  EXPECT_TRUE(response.ok()) << *line;
  if (!response) return std::nullopt;
  return std::move(response).value();
}

std::string ControlClient::read_until_closed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (receive(deadline)) {
  }
  return std::exchange(pending_, {});
}

std::optional<ipc::Response> ControlClient::exchange(const std::string& socket_path, const ipc::Request& request) {
  ControlClient client(socket_path);
  client.send(request);
  return client.read_response();
}

std::string error_message(const std::optional<ipc::Response>& response) {
  if (!response) return "<no response>";
  if (const auto* error = std::get_if<ipc::Response::Error>(&response->kind)) return error->message;
  return "<" + std::string(response->tag()) + ">";
}

}  // namespace zandro::daemon
