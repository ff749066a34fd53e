#include "ipc/unix/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/asio/write.hpp>

#include "async/runtime.h"
#include "async/timeout.h"
#include "ipc/client.h"

namespace zandro::ipc {
namespace {

namespace fs = std::filesystem;

TEST(ControlSocketPaths, LockPathReplacesTheExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/run/zandro/control.sock", "/run/zandro/control.lock"},
      {"/tmp/ctl", "/tmp/ctl.lock"},
      {"a.b.sock", "a.b.lock"},
      {".sock", ".sock.lock"},
      {"/x/.hidden", "/x/.hidden.lock"},
      {"/x/y.d/sock", "/x/y.d/sock.lock"},
  };
  for (const auto& [socket, lock] : cases) EXPECT_EQ(lock_path(socket), lock) << socket;
}

TEST(ControlSocketPaths, EnvironmentOverridesTheDefault) {
  ::unsetenv("ZANDRO_SOCKET");
  EXPECT_EQ(socket_path(), "/run/zandro/control.sock");
  ::setenv("ZANDRO_SOCKET", "", 1);
  EXPECT_EQ(socket_path(), "");
  ::setenv("ZANDRO_SOCKET", "/tmp/other.sock", 1);
  EXPECT_EQ(socket_path(), "/tmp/other.sock");
  ::unsetenv("ZANDRO_SOCKET");
}

class ControlSocket : public ::testing::Test {
 protected:
  ControlSocket() {
    char pattern[] = "/tmp/zandro-ipc-XXXXXX";
    dir = ::mkdtemp(pattern);
    ::chmod(dir.c_str(), 0755);
  }
  ~ControlSocket() override { fs::remove_all(dir); }

  Result<ControlListener> bind(const std::string& path) { return ControlListener::bind(runtime.main_executor(), path); }
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  async::Runtime runtime;
  std::string dir;
};

TEST_F(ControlSocket, BindsWithModesWhateverTheUmask) {
  for (mode_t mask : {0000, 0077, 0022}) {
    mode_t old = ::umask(mask);
    std::string sock = dir + "/new/control.sock";
    {
      auto listener = bind(sock);
      ASSERT_TRUE(listener.ok()) << listener.error().chain();
      EXPECT_EQ(mode_of(sock), 0660u);
      EXPECT_EQ(mode_of(dir + "/new/control.lock") & 0077, 0u);
      EXPECT_EQ(mode_of(dir + "/new"), 0755u & ~mask);
    }
    ::umask(old);
    EXPECT_FALSE(fs::exists(sock));
    EXPECT_TRUE(fs::exists(dir + "/new/control.lock"));
    fs::remove_all(dir + "/new");
  }
}

TEST_F(ControlSocket, OneServiceAtATimeAndStaleSocketsAreReplaced) {
  std::string sock = dir + "/control.sock";
  auto first = bind(sock);
  ASSERT_TRUE(first.ok());
  auto second = bind(sock);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().chain().starts_with("Zandro service is already running: "));
  EXPECT_TRUE(fs::is_socket(sock));

  // A killed service leaves its socket file; its lock goes with the process.
  std::string killed = dir + "/killed.sock";
  pid_t child = ::fork();
  if (child == 0) {
    int lock = ::open(lock_path(killed).c_str(), O_RDWR | O_CREAT, 0600);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, killed.c_str());
    bool ok = ::flock(lock, LOCK_EX) == 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::is_socket(killed));
  EXPECT_TRUE(bind(killed).ok());
}

TEST_F(ControlSocket, RefusesUnsafePlaces) {
  std::ofstream(dir + "/file.sock") << "x";
  fs::create_symlink(dir + "/file.sock", dir + "/link.sock");
  fs::create_directory(dir + "/open");
  ::chmod((dir + "/open").c_str(), 0775);
  fs::create_directory(dir + "/real");
  fs::create_directory_symlink(dir + "/real", dir + "/alias");
  fs::create_symlink(dir + "/elsewhere", dir + "/trap.lock");

  const std::pair<std::string, std::string> cases[] = {
      {"", "IPC socket needs a parent directory"},
      {"/", "IPC socket needs a parent directory"},
      {dir + "/file.sock", "IPC path is not a socket"},
      {dir + "/link.sock", "IPC path is not a socket"},
      {dir + "/open/control.sock", "IPC directory must not be writable by other users: " + dir + "/open"},
      {dir + "/alias/control.sock", "IPC directory must not be writable by other users: " + dir + "/alias"},
      {dir + "/trap.sock", "Too many levels of symbolic links"},
  };
  for (const auto& [path, expected] : cases) {
    auto r = bind(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().chain(), expected) << path;
  }
  EXPECT_TRUE(fs::is_regular_file(dir + "/file.sock"));
  EXPECT_TRUE(fs::is_symlink(dir + "/link.sock"));
  EXPECT_FALSE(fs::exists(dir + "/elsewhere"));
}

TEST_F(ControlSocket, PathLengthLimitReleasesTheLock) {
  auto path_of_length = [&](size_t n) { return dir + "/" + std::string(n - dir.size() - 1, 's'); };
  std::string longest = path_of_length(107);
  EXPECT_TRUE(bind(longest).ok());
  std::string too_long = path_of_length(108);
  auto r = bind(too_long);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "socket path is longer than 107 bytes");
  // The lock was taken and released: it can be taken again.
  EXPECT_FALSE(bind(too_long).error().message().starts_with("Zandro service is already running"));
}

TEST_F(ControlSocket, DirectoryOfAnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  fs::create_directory(dir + "/theirs");
  ASSERT_EQ(::chown((dir + "/theirs").c_str(), 65534, 65534), 0);
  auto r = bind(dir + "/theirs/control.sock");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "IPC directory has a different owner");
}

TEST_F(ControlSocket, AcceptCarriesPeerCredentials) {
  std::string sock = dir + "/control.sock";
  auto listener = bind(sock);
  ASSERT_TRUE(listener.ok());
  bool as_root = ::geteuid() == 0;
  pid_t child = ::fork();
  if (child == 0) {
    // Only plain system calls here: the parent's runtime is not ours to use.
    if (as_root && ::setuid(65534) != 0) std::_Exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(3);
    char byte;
    // Hold the connection until the parent has looked at it.
    std::_Exit(::read(fd, &byte, 1) == 0 ? 0 : 4);
  }
  auto accepting = listener->accept(runtime.main_executor());
  auto accepted = runtime.block_on(async::with_timeout(std::chrono::seconds(10), std::move(accepting)));
  ASSERT_TRUE(accepted.ok()) << accepted.error().chain();
  EXPECT_EQ(accepted->peer.uid, as_root ? 65534u : ::getuid());
  EXPECT_EQ(accepted->peer.pid, static_cast<uint32_t>(child));
  accepted->stream.close();
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ControlSocket, RequestOutcomes) {
  std::string sock = dir + "/control.sock";
  auto missing = runtime.block_on(request(dir + "/none.sock", Request{Request::Status{}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(),
            "Cannot reach the Zandro service at " + dir + "/none.sock: No such file or directory");

  auto listener = bind(sock);
  ASSERT_TRUE(listener.ok());
  // A scripted service: answers each connection with the next canned line, or
  // closes it without a word, or stays silent.
  auto serve = [&](std::string reply) -> Task<Result<Response>> {
    auto asking = request_within(std::chrono::milliseconds(500), sock, Request{Request::Disconnect{}});
    auto pending = async::spawn(std::move(asking));
    auto accepted = co_await listener->accept(runtime.main_executor());
    if (!accepted) co_return accepted.error();
    LineReader reader(accepted->stream);
    auto got = co_await read_request(reader);
    EXPECT_TRUE(got.ok() && got->tag() == "disconnect");
    if (reply == "silent") {
      auto result = co_await pending.join();
      co_return std::move(result).value();
    }
    if (!reply.empty()) co_await asio::async_write(accepted->stream, asio::buffer(reply), use_task);
    accepted->stream.close();
    auto result = co_await pending.join();
    co_return std::move(result).value();
  };
  auto answer = [&](std::string reply) {
    auto r = runtime.block_on(serve(std::move(reply)));
    return r.ok() ? std::string(r->tag()) : r.error().chain();
  };
  EXPECT_EQ(answer("{\"type\":\"accepted\"}\n"), "accepted");
  EXPECT_EQ(answer("{\"type\":\"error\",\"message\":\"VPN is already running or restoring routes\"}\n"),
            "VPN is already running or restoring routes");
  EXPECT_EQ(answer(""), "Missing or oversized IPC message");
  EXPECT_EQ(answer("silent"), "Zandro service did not respond in time");
}

}  // namespace
}  // namespace zandro::ipc
