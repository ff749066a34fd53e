#pragma once

// The Unix stream socket on which the local service takes control
// connections: where it lives, binding it safely, accepting with the peer's
// identity, and connecting as a client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "base/result.h"
#include "ipc/framing.h"

namespace zandro::ipc {

inline constexpr std::string_view default_socket_path = "/run/zandro/control.sock";

// ZANDRO_SOCKET when set (even empty), else the default; read at every call.
std::string socket_path();

// The socket path with its final component's extension replaced by "lock".
std::string lock_path(std::string_view socket_path);

// Who is at the other end of an accepted connection, as the kernel saw it.
struct PeerCredentials {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> pid;
};

struct Accepted {
  Stream stream;
  PeerCredentials peer;
};

// The bound control socket and its held lock file. Destruction removes the
// socket file, closes the socket and then releases the lock.
class ControlListener {
 public:
  static Result<ControlListener> bind(const Executor& executor, const std::string& path);

  ControlListener(ControlListener&&) noexcept;
  ControlListener& operator=(ControlListener&&) = delete;
  ~ControlListener();

  // The next connection, its stream on `stream_executor`.
  Task<Result<Accepted>> accept(Executor stream_executor);

  const std::string& path() const { return path_; }

 private:
  ControlListener(asio::local::stream_protocol::acceptor acceptor, std::string path, int lock_fd);

  asio::local::stream_protocol::acceptor acceptor_;
  std::string path_;
  int lock_fd_ = -1;
};

// Connects to the socket at `path`; the system error on failure.
Task<Result<Stream>> connect_control_socket(std::string path);

}  // namespace zandro::ipc
