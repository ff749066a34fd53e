#include "audit/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audit/directory.h"
#include "audit/files.h"

namespace zandro::audit {

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Result<std::string> read_whole(int fd) {
  std::string text;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system(errno);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// The node's identity: made once, then read back unchanged at every opening.
Result<std::string> node_identity(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / "node-id";
  auto created = open_file(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (created) {
    TRY(write_all(created->get(), random_hex_id()));
    TRY(sync_file(created->get()));
  } else if (created.error().os_code() != EEXIST) {
    return std::move(created).error();
  }
  Fd fd = TRY(open_file(path, O_RDONLY | O_NOFOLLOW));
  std::string text = TRY(read_whole(fd.get()));
  bool valid = text.size() == 32;
  for (char c : text) valid = valid && is_hex(c);
  if (!valid) return Error("Invalid audit node ID");
  return text;
}

// Like mkdir -p, but every directory it makes is private (0700 under the umask).
Result<void> create_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Error::system(errno);
  }
  return success();
}

}  // namespace

AuditJournal::AuditJournal(std::filesystem::path dir, std::string node_id, std::chrono::seconds retention,
                           uint64_t max_bytes, WallClock clock, DiskSync disk)
    : dir_(std::move(dir)),
      node_id_(std::move(node_id)),
      retention_(retention),
      max_bytes_(max_bytes),
      clock_(std::move(clock)),
      disk_(std::move(disk)) {}

Result<std::shared_ptr<AuditJournal>> AuditJournal::open_from_env() {
  std::filesystem::path dir = TRY(default_dir());
  uint64_t days = TRY(env_positive_u64("ZANDRO_AUDIT_RETENTION_DAYS", default_retention_days));
  uint64_t max_bytes = TRY(env_positive_u64("ZANDRO_AUDIT_MAX_BYTES", default_max_bytes));
  return open(std::move(dir), days, max_bytes);
}

Result<std::shared_ptr<AuditJournal>> AuditJournal::open(std::filesystem::path dir, uint64_t retention_days,
                                                         uint64_t max_bytes, WallClock clock, DiskSync disk) {
  if (retention_days < 1 || retention_days > 365) return Error("Audit retention must be between 1 and 365 days");
  if (max_bytes == 0) return Error("Audit storage limit must be positive");
  auto created = create_private_directories(dir);
  if (!created) return Error("Cannot create audit directory", std::move(created).error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Error::system(errno);
  if (!S_ISDIR(st.st_mode)) return Error("Audit path must be a real directory");
  if ((st.st_mode & 077) != 0) return Error("Audit directory must not be accessible by other users (chmod 700)");
  std::string node_id = TRY(node_identity(dir));
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<AuditJournal> journal(new AuditJournal(std::move(dir), std::move(node_id),
                                                         std::chrono::seconds(retention_days * 86'400), max_bytes,
                                                         std::move(clock), std::move(disk)));
  TRY(journal->prune());
  return journal;
}

uint64_t AuditJournal::used() const {
  std::lock_guard lock(lock_);
  return used_;
}

Result<uint64_t> AuditJournal::write(const Date& day, std::string_view line) {
  std::lock_guard lock(lock_);
  auto over_cap = [&](uint64_t n) {
    uint64_t total = used_ + n < used_ ? UINT64_MAX : used_ + n;
    return total > max_bytes_;
  };
  const Error cap_reached("Audit storage limit reached; sharing stopped to avoid unrecorded traffic");
  if (over_cap(line.size())) return cap_reached;
  std::filesystem::path path = dir_ / (format_date(day) + ".jsonl");
  auto fd = std::make_shared<Fd>(TRY(open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, 0600)));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error::system(errno);
  bool torn = false;
  if (st.st_size > 0) {
    char last = 0;
    while (true) {
      ssize_t n = ::pread(fd->get(), &last, 1, st.st_size - 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::system(errno);
      if (n == 0) return Error("failed to fill whole buffer");
      break;
    }
    torn = last != '\n';
  }
  // A torn last line (a crash or a failed write) is closed first, so that
  // the new record starts a line of its own.
  uint64_t n = line.size() + (torn ? 1 : 0);
  if (over_cap(n)) return cap_reached;
  if (last_file_ && last_path_ != path) TRY(disk_.data(last_file_->get()));
  if (torn) TRY(write_all(fd->get(), "\n"));
  TRY(write_all(fd->get(), line));
  if (st.st_size == 0) {
    TRY(disk_.data(fd->get()));
    TRY(sync_directory(dir_, disk_));
  }
  used_ += n;
  last_file_ = std::move(fd);
  last_path_ = std::move(path);
  return ++written_;
}

Result<void> AuditJournal::sync_through(uint64_t ticket) {
  std::lock_guard sync(sync_lock_);
  if (sync_failure_) return *sync_failure_;
  if (synced_ >= ticket) return success();
  uint64_t target;
  std::shared_ptr<Fd> file;
  {
    std::lock_guard lock(lock_);
    target = written_;
    file = last_file_;
  }
  // Syncing the file through any descriptor makes every line written to it
  // durable, those of other callers included.
  Result<void> synced = disk_.data(file->get());
  if (!synced) {
    sync_failure_ = synced.error();
    return synced;
  }
  synced_ = target;
  return success();
}

}  // namespace zandro::audit
