// The retention sweep. It holds the journal lock for its whole run, so the
// cutoff day is streamed to its replacement line by line: appends wait for
// the sweep, and a large day must not make them wait on memory as well.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "audit/directory.h"
#include "audit/files.h"
#include "audit/journal.h"
#include "audit/record_line.h"
#include "base/utf8.h"
#include "json/parse.h"

namespace zandro::audit {

namespace {

constexpr size_t copy_buffer_bytes = size_t{64} * 1024;

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// YYYY-MM-DD.jsonl
std::optional<Date> day_file_date(std::string_view name) {
  if (name.size() != 16 || !name.ends_with(".jsonl")) return std::nullopt;
  auto date = parse_date(name.substr(0, 10));
  if (!date) return std::nullopt;
  return *date;
}

// YYYY-MM-DD.<32 hex digits>.tmp, the name a rewrite gives its replacement.
bool is_stale_temporary(std::string_view name) {
  size_t first = name.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = name.find('.', first + 1);
  if (second == std::string_view::npos || name.find('.', second + 1) != std::string_view::npos) return false;
  std::string_view day = name.substr(0, first);
  std::string_view id = name.substr(first + 1, second - first - 1);
  if (day.size() != 10 || !parse_date(day) || id.size() != 32 || name.substr(second + 1) != "tmp") return false;
  for (char c : id) {
    if (!is_hex(c)) return false;
  }
  return true;
}

bool is_expired(std::string_view line, int64_t cutoff_ms) {
  auto parsed = json::parse(line);
  if (!parsed || parsed->kind != json::Kind::object) return false;
  const json::Value* ms = member(*parsed, "unix_ms");
  if (ms == nullptr) return false;
  auto value = as_i64(*ms);
  return value && *value <= cutoff_ms;
}

Result<uint64_t> size_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::system(errno);
  return static_cast<uint64_t>(st.st_size);
}

Result<void> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Error::system(errno);
  return success();
}

// Buffered writes to the replacement file.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(copy_buffer_bytes); }

  Result<void> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > copy_buffer_bytes) TRY(flush());
    if (bytes.size() >= copy_buffer_bytes) return write_all(fd_, bytes);
    buffer_.append(bytes);
    return success();
  }

  Result<void> flush() {
    TRY(write_all(fd_, buffer_));
    buffer_.clear();
    return success();
  }

 private:
  int fd_;
  std::string buffer_;
};

// The kept lines that came before the first expired one, copied unchanged.
Result<void> copy_prefix(int from, uint64_t length, Output& to) {
  std::string buffer(copy_buffer_bytes, '\0');
  uint64_t offset = 0;
  while (offset < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - offset));
    ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system(errno);
    if (n == 0) return Error("failed to fill whole buffer");
    TRY(to.write(std::string_view(buffer.data(), static_cast<size_t>(n))));
    offset += static_cast<uint64_t>(n);
  }
  return success();
}

// Streams the kept lines of the cutoff day into a temporary file next to it.
// The temporary file is made only once an expired line shows up, so a day
// with nothing to remove is never copied.
class Rewrite {
 public:
  Rewrite(std::filesystem::path day, const DiskSync& disk) : day_(std::move(day)), disk_(disk) {}
  Rewrite(const Rewrite&) = delete;
  Rewrite& operator=(const Rewrite&) = delete;
  ~Rewrite() {
    // Whatever failed after the temporary file was made, it goes again.
    if (temporary_ && !renamed_) ::unlink(temporary_->c_str());
  }

  // Returns the size the day file has afterwards (0 when it was removed).
  Result<uint64_t> run(int64_t cutoff_ms) {
    Fd in = TRY(open_file(day_, O_RDONLY));
    BufferedReader reader(in.get(), UINT64_MAX);
    std::string line;
    uint64_t offset = 0;
    uint64_t kept = 0;
    while (true) {
      line.clear();
      size_t n = TRY(reader.read_line(line, SIZE_MAX));
      if (n == 0) break;
      if (is_expired(line, cutoff_ms)) {
        if (!output_) TRY(start(in.get(), offset));
      } else {
        kept += n;
        if (output_) TRY(output_->write(line));
      }
      offset += n;
    }
    if (!output_) return size_of(day_);
    if (kept == 0) {
      TRY(remove_file(day_));
      return uint64_t{0};
    }
    TRY(output_->flush());
    TRY(disk_.file(out_.get()));
    out_ = Fd();
    if (::rename(temporary_->c_str(), day_.c_str()) != 0) return Error::system(errno);
    renamed_ = true;
    if (!day_.has_parent_path()) return Error("Missing parent directory");
    TRY(sync_directory(day_.parent_path(), disk_));
    return size_of(day_);
  }

 private:
  Result<void> start(int in, uint64_t kept_prefix) {
    std::filesystem::path temporary = day_;
    temporary.replace_extension(random_hex_id() + ".tmp");
    out_ = TRY(open_file(temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    temporary_ = std::move(temporary);
    output_.emplace(out_.get());
    return copy_prefix(in, kept_prefix, *output_);
  }

  std::filesystem::path day_;
  const DiskSync& disk_;
  std::optional<std::filesystem::path> temporary_;
  Fd out_;
  std::optional<Output> output_;
  bool renamed_ = false;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<uint64_t> AuditJournal::rewrite_cutoff_day(const std::filesystem::path& path, int64_t cutoff_ms) {
  Rewrite rewrite(path, disk_);
  return rewrite.run(cutoff_ms);
}

Result<void> AuditJournal::prune() {
  int64_t cutoff_ms = unix_ms(clock_() - retention_);
  Date cutoff_day = date_of_unix_ms(cutoff_ms);
  std::lock_guard lock(lock_);
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir_.c_str()));
  if (!listing) return Error::system(errno);
  uint64_t total = 0;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::system(errno);
      break;
    }
    std::string name = replace_invalid_utf8(entry->d_name);
    std::filesystem::path path = dir_ / entry->d_name;
    if (is_stale_temporary(name)) {
      TRY(remove_file(path));
      continue;
    }
    auto day = day_file_date(name);
    if (!day) continue;
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return Error::system(errno);
      regular = S_ISREG(st.st_mode);
    }
    if (!regular) return Error("Audit journal must be a regular file");
    if (*day < cutoff_day) {
      TRY(remove_file(path));
    } else if (*day > cutoff_day) {
      total += TRY(size_of(path));
    } else {
      total += TRY(rewrite_cutoff_day(path, cutoff_ms));
    }
  }
  TRY(sync_directory(dir_, disk_));
  used_ = total;
  return success();
}

}  // namespace zandro::audit
