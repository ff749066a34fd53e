#pragma once

// The few file operations the journal repeats, with interrupted calls retried
// and failures as the bare system error.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace zandro::audit {

Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);
// Writes all of `data`; a write that makes no progress is an error.
Result<void> write_all(int fd, std::string_view data);
Result<void> sync_file(int fd);
Result<void> sync_data(int fd);

// How the journal waits for the disk: fdatasync for appended records, fsync
// for directories and the sweep's files. Tests stand a slow disk in for it.
struct DiskSync {
  std::function<Result<void>(int fd)> data = sync_data;
  std::function<Result<void>(int fd)> file = sync_file;
};

// Makes the directory's entries durable: open read-only, fsync, close.
Result<void> sync_directory(const std::filesystem::path& dir, const DiskSync& disk);

}  // namespace zandro::audit
