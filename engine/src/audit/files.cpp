#include "audit/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zandro::audit {

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode) {
  while (true) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return Error::system(errno);
  }
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system(errno);
    if (n == 0) return Error("failed to write whole buffer");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

Result<void> sync_file(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::system(errno);
  }
  return success();
}

Result<void> sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return Error::system(errno);
  }
  return success();
}

Result<void> sync_directory(const std::filesystem::path& dir, const DiskSync& disk) {
  Fd fd = TRY(open_file(dir, O_RDONLY | O_DIRECTORY));
  return disk.file(fd.get());
}

}  // namespace zandro::audit
