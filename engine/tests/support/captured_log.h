#pragma once

// The log lines this process writes while a test runs. Log lines go to
// standard error; for the object's life that is a file read back here.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log.h"

namespace zandro::test_support {

class CapturedLog {
 public:
  // Logging is installed once per process: the first filter stays.
  explicit CapturedLog(const char* filter) {
    log::install(filter);
    saved_ = ::dup(STDERR_FILENO);
    file_ = ::memfd_create("captured-log", MFD_CLOEXEC);
    ::dup2(file_, STDERR_FILENO);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  ~CapturedLog() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }

  // The lines written so far that contain `text`, each without its time.
  std::vector<std::string> lines_with(std::string_view text) const {
    std::string all(static_cast<size_t>(::lseek(file_, 0, SEEK_END)), '\0');
    if (::pread(file_, all.data(), all.size(), 0) != static_cast<ssize_t>(all.size())) return {};
    std::vector<std::string> found;
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(all.data() + start, end - start);
      if (line.find(text) == std::string_view::npos) continue;
      line.remove_prefix(std::min(line.find(' '), line.size()));
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      found.emplace_back(line);
    }
    return found;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace zandro::test_support
