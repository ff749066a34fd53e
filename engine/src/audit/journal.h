#pragma once

// The exit peer's audit journal: one private directory with the node's
// identity and one JSON-lines file per UTC day. A journal is opened afresh for
// every sharing run and shared by the run and all of its sessions; once it
// cannot record, its failure token is cancelled for good and sharing stops.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/broker_records.h"
#include "async/cancellation.h"
#include "audit/calendar.h"
#include "audit/files.h"
#include "base/fd.h"
#include "base/result.h"

namespace zandro::audit {

class AuditSession;

// The UTC wall clock that dates records and the retention cutoff; tests put a
// fixed one in its place.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr uint64_t default_retention_days = 365;
inline constexpr uint64_t default_max_bytes = uint64_t{1} << 30;

class AuditJournal {
 public:
  // The directory, retention and storage cap from the environment, read again
  // at every opening.
  static Result<std::shared_ptr<AuditJournal>> open_from_env();
  // Creates or checks the directory and the node identity, then sweeps once,
  // which also measures the space the day files take.
  static Result<std::shared_ptr<AuditJournal>> open(std::filesystem::path dir, uint64_t retention_days,
                                                    uint64_t max_bytes, WallClock clock = {}, DiskSync disk = {});

  // Starts recording one client session: writes its session_start.
  static Result<std::shared_ptr<AuditSession>> begin_session(const std::shared_ptr<AuditJournal>& journal,
                                                             const api::RemotePeer& client);

  // Removes records older than the retention and temporary files of
  // interrupted sweeps, then sets the space used to what the day files take.
  Result<void> prune();

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& node_id() const { return node_id_; }
  // Cancelled once the journal can no longer record; never reset.
  const async::CancellationToken& failure_token() const { return failure_; }
  uint64_t used() const;
  std::chrono::system_clock::time_point now() const { return clock_(); }

  AuditJournal(const AuditJournal&) = delete;
  AuditJournal& operator=(const AuditJournal&) = delete;

 private:
  friend class AuditSession;

  AuditJournal(std::filesystem::path dir, std::string node_id, std::chrono::seconds retention, uint64_t max_bytes,
               WallClock clock, DiskSync disk);

  // Appends one whole line to the day file of `day` within the cap, in call
  // order; the line is durable once sync_through() its ticket returns. The
  // wait for the disk is shared: one sync covers every line written before
  // it, so callers that write at the same time pay for one sync between them.
  Result<uint64_t> write(const Date& day, std::string_view line);
  Result<void> sync_through(uint64_t ticket);
  Result<uint64_t> rewrite_cutoff_day(const std::filesystem::path& path, int64_t cutoff_ms);

  std::filesystem::path dir_;
  std::string node_id_;
  async::CancellationToken failure_;
  std::chrono::seconds retention_;
  uint64_t max_bytes_;
  WallClock clock_;
  DiskSync disk_;

  // Serialises writes against each other and against the sweep.
  mutable std::mutex lock_;
  uint64_t used_ = 0;
  uint64_t written_ = 0;  // lines written, the newest ticket
  // The day file the newest lines went to, held open for their sync; lines
  // of an earlier day file were synced before the first line of a later one.
  std::shared_ptr<Fd> last_file_;
  std::filesystem::path last_path_;

  // One sync at a time; what it covered, and the failure that ends all.
  std::mutex sync_lock_;
  uint64_t synced_ = 0;
  std::optional<Error> sync_failure_;
};

}  // namespace zandro::audit
