#pragma once

// A private network namespace for one test. The calling thread enters it, so
// every thread and process started afterwards lives in it too (create the
// runtime after it). It is deleted by name when the object goes, whatever the
// test's outcome. Needs root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zandro::testing {

class NetworkNamespace {
 public:
  static bool available() { return ::geteuid() == 0; }

  NetworkNamespace() : name_("zandro-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_id_++)) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(original_, 0);
    shell("ip netns add " + name_);
    int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "cannot open namespace " << name_;
    EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0) << "cannot enter namespace " << name_;
    if (fd >= 0) ::close(fd);
    shell("ip link set lo up");
  }

  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  ~NetworkNamespace() {
    if (original_ >= 0) {
      ::setns(original_, CLONE_NEWNET);
      ::close(original_);
    }
    shell("ip netns delete " + name_);
  }

  // Runs a shell command in the namespace; its standard output. A failing
  // command fails the test.
  static std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return output;
    }
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
  }

 private:
  static inline int next_id_ = 0;
  std::string name_;
  int original_ = -1;
};

}  // namespace zandro::testing
