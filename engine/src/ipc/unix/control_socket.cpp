#include "ipc/unix/control_socket.h"

#include "base/fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zandro::ipc {

namespace {

// The socket address holds 108 bytes including the terminating zero.
constexpr size_t max_socket_path = sizeof(sockaddr_un::sun_path) - 1;

Error last_error() {
  return Error::system(errno);
}

Result<sockaddr_un> socket_address(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Error("socket path contains a zero byte", ErrorKind::system);
  if (path.size() > max_socket_path) {
    return Error("socket path is longer than " + std::to_string(max_socket_path) + " bytes", ErrorKind::system);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// The parent directory by components, as text; nothing when the path is empty
// or names the root. A single relative component has the empty parent.
std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

Result<void> create_directories(const std::string& dir) {
  if (dir.empty()) return success();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return success();
    return Error::system(EEXIST);
  }
  if (auto parent = parent_of(dir); parent && *parent != dir) TRY(create_directories(*parent));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return last_error();
  return success();
}

}  // namespace

std::string socket_path() {
  const char* env = std::getenv("ZANDRO_SOCKET");
  return env ? std::string(env) : std::string(default_socket_path);
}

std::string lock_path(std::string_view socket_path) {
  std::string_view path = socket_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_start);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(path) + ".lock";
  return std::string(path.substr(0, name_start + dot)) + ".lock";
}

ControlListener::ControlListener(asio::local::stream_protocol::acceptor acceptor, std::string path, int lock_fd)
    : acceptor_(std::move(acceptor)), path_(std::move(path)), lock_fd_(lock_fd) {}

ControlListener::ControlListener(ControlListener&& other) noexcept
    : acceptor_(std::move(other.acceptor_)),
      path_(std::move(other.path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)) {}

ControlListener::~ControlListener() {
  if (lock_fd_ < 0) return;
  ::unlink(path_.c_str());
  error_code ignored;
  acceptor_.close(ignored);
  ::close(lock_fd_);
}

Result<ControlListener> ControlListener::bind(const Executor& executor, const std::string& path) {
  auto parent = parent_of(path);
  if (!parent) return Error("IPC socket needs a parent directory");
  TRY(create_directories(*parent));

  struct stat st;
  if (::lstat(parent->c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error("IPC directory must not be writable by other users: " + *parent);
  }
  if (st.st_uid != ::geteuid()) return Error("IPC directory has a different owner");

  Fd lock(::open(lock_path(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) return last_error();
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return Error("Zandro service is already running", last_error());
  }

  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error("IPC path is not a socket");
    if (::unlink(path.c_str()) != 0) return last_error();
  } else if (errno != ENOENT) {
    return last_error();
  }

  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return last_error();
  // The file that bind creates takes the socket's own mode less the umask:
  // set it first, so that the socket is never connectable by other users,
  // whatever the umask, before the chmod below.
  if (::fchmod(sock.get(), 0660) != 0) return last_error();
  sockaddr_un address = TRY(socket_address(path));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return last_error();
  // The kernel caps the backlog at its own maximum (net.core.somaxconn).
  if (::listen(sock.get(), INT_MAX) != 0) return last_error();
  while (::chmod(path.c_str(), 0660) != 0) {
    if (errno != EINTR) return last_error();
  }

  asio::local::stream_protocol::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), sock.get(), ec);
  if (ec) return to_error(ec);
  sock.release();
  return ControlListener(std::move(acceptor), path, lock.release());
}

Task<Result<Accepted>> ControlListener::accept(Executor stream_executor) {
  while (true) {
    auto [ec] = co_await acceptor_.async_wait(asio::socket_base::wait_read, asio::as_tuple(use_task));
    if (ec) co_return to_error(ec);
    Fd conn(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (conn.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return last_error();
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) co_return last_error();
    if (len != sizeof cred) co_return Error::system(EINVAL);
    Stream stream(stream_executor);
    stream.assign(asio::local::stream_protocol(), conn.get(), ec);
    if (ec) co_return to_error(ec);
    conn.release();
    PeerCredentials peer;
    peer.uid = cred.uid;
    if (cred.pid >= 0) peer.pid = static_cast<uint32_t>(cred.pid);
    co_return Accepted{std::move(stream), peer};
  }
}

Task<Result<Stream>> connect_control_socket(std::string path) {
  sockaddr_un address = CO_TRY(socket_address(path));
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) co_return last_error();
  Stream stream(co_await asio::this_coro::executor);
  error_code ec;
  stream.assign(asio::local::stream_protocol(), sock.get(), ec);
  if (ec) co_return to_error(ec);
  sock.release();
  if (::connect(stream.native_handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) co_return last_error();
    auto [wait_ec] = co_await stream.async_wait(asio::socket_base::wait_write, asio::as_tuple(use_task));
    if (wait_ec) co_return to_error(wait_ec);
    int pending = 0;
    socklen_t len = sizeof pending;
    if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_ERROR, &pending, &len) != 0) co_return last_error();
    if (pending != 0) co_return Error::system(pending);
  }
  co_return std::move(stream);
}

}  // namespace zandro::ipc
