#pragma once

// A stand-in for the local service on a Unix socket in a temporary directory.
// It takes one connection at a time, records the request line, then plays the
// next scripted reply: some lines, then either a close or a hold until the
// client goes away. Unscripted connections are closed without a reply. It
// runs on a thread of its own, so tests may block while it works.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server_thread.h"

namespace zandro::testutil {

class FakeService {
 public:
  struct Reply {
    std::vector<std::string> lines;  // written as given: each ends in "\n" unless the test wants otherwise
    bool hold = false;
  };

  FakeService() {
    char pattern[] = "/tmp/zandro-fake-service-XXXXXX";
    directory_ = ::mkdtemp(pattern);
    path_ = directory_ + "/control.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      ::close(listener);
      throw std::runtime_error("cannot start the fake service");
    }
    server_.emplace(listener, [this](int connection) { converse(connection); });
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    server_.reset();
    std::filesystem::remove_all(directory_);
  }

  const std::string& path() const { return path_; }

  void script(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }
  // One reply line, then the connection closes.
  void reply(const std::string& json) { script(Reply{{json + "\n"}, false}); }

  // Request lines received so far, line feeds removed.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // False after ten seconds without `count` requests.
  bool wait_for_requests(size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
  }

 private:
  void converse(int connection) {
    std::string line;
    char byte = 0;
    while (line.find('\n') == std::string::npos) {
      if (!server_->wait_readable(connection) || ::read(connection, &byte, 1) != 1) return;
      line += byte;
    }
    line.pop_back();
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    changed_.notify_all();
    for (const std::string& out : reply.lines) {
      if (::send(connection, out.data(), out.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (reply.hold) {
      char ignored[256];
      while (server_->wait_readable(connection) && ::read(connection, ignored, sizeof ignored) > 0) {
      }
    }
  }

  std::string directory_;
  std::string path_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
  std::optional<ServerThread> server_;  // last: it stops before what it uses goes
};

// Sets an environment variable for the life of the object, restoring what was
// there before. Only while no task that reads the environment is running.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    ::setenv(name, value.c_str(), 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary directory, removed with everything in it.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char pattern[] = "/tmp/zandro-desktop-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zandro::testutil
