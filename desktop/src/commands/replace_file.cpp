/*
 * Replaces a file by way of a temporary one in the same directory, and creates directories along
 * with their parents. replace_file claims an unused name, writes, syncs, renames and then syncs
 * the directory; that order is what keeps the old file whole until the new one is complete.
 * TemporaryFile owns the descriptor and the name in between, so an early return cleans up by
 * itself. System call failures are turned into text from errno straight after the call.
 */
#include "commands/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/fd.h"
#include "base/random.h"
#include "commands/errors.h"

namespace zandro::files {

namespace {

constexpr size_t name_attempts = 65536;

// The result is never empty: "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Call it directly after the failed call, before anything else can change errno.
Error last_io_error() {
  return Error(errors::io_error_text(errno));
}

// One write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated.
Result<void> write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_io_error();
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return success();
}

// Removes the temporary file unless the rename has taken it.
class TemporaryFile {
 public:
  TemporaryFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_ = Fd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // An empty path tells the destructor that there is nothing left to unlink.
  void renamed() { path_.clear(); }

 private:
  Fd fd_;
  std::string path_;
};

}  // namespace

Result<void> create_directories(const std::string& directory) {
  if (directory.empty()) return success();
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return success();
    return Error(errors::io_error_text(ENOTDIR));
  }
  std::string parent = directory_of(directory);
  // Parents come first: for "/a/b/c" the calls go down to "/a", and mkdir then runs for "/a",
  // "/a/b" and "/a/b/c" as the calls return.
  if (parent != directory && parent != "." && parent != "/") TRY(create_directories(parent));
  // EEXIST counts as success because another process may create the directory between the stat and
  // this call.
  if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) return last_io_error();
  return success();
}

std::string random_temporary_name() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<uint8_t, 6> bytes{};
  secure_random(bytes);
  std::string name = ".tmp";
  for (uint8_t b : bytes) name += alphabet[b % alphabet.size()];
  return name;
}

Result<void> replace_file(const std::string& path, std::string_view contents,
                          const std::function<std::string()>& temporary_name) {
  const std::string directory = directory_of(path);
  std::optional<TemporaryFile> temporary;
  for (size_t attempt = 0; attempt < name_attempts && !temporary; ++attempt) {
    std::string candidate = directory + "/" + temporary_name();
    // O_EXCL makes the open fail if the name exists, so no existing file is ever opened and
    // overwritten here. Staying in the target's directory keeps the later rename within one
    // directory.
    int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      temporary.emplace(Fd(fd), std::move(candidate));
    } else if (errno != EEXIST) {
      return last_io_error();
    }
  }
  if (!temporary) return Error("too many temporary files exist");

  TRY(write_all(temporary->fd(), contents));
  // The data must be on disk before the rename; otherwise a power cut could leave the final name
  // on an incomplete file.
  if (::fsync(temporary->fd()) != 0) return last_io_error();
  if (::rename(temporary->path().c_str(), path.c_str()) != 0) return Error(errors::persist_error_text(errno));
  temporary->renamed();

  // Without this the rename itself may not survive a power cut; the file is
  // already whole either way, so a failure here is no failure of the save.
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return success();
}

}  // namespace zandro::files
