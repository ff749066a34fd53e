#pragma once

// What application routing reads and runs on the machine. The defaults are the
// real system's; tests point them at stand-ins.

#include <chrono>
#include <string>

#include "base/result.h"

namespace zandro::apps {

struct System {
  // A bare name is looked up only in /usr/sbin, /usr/bin, /sbin and /bin.
  std::string nft_program = "nft";
  std::chrono::milliseconds nft_time_limit = std::chrono::seconds(5);
  std::string cgroup_root = "/sys/fs/cgroup";
  std::string proc_root = "/proc";
};

// The whole file as text; the operating system's error when it cannot be read.
Result<std::string> read_system_file(const std::string& path);

}  // namespace zandro::apps
