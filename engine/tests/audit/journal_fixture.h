#pragma once

// A private journal directory and a wall clock the test sets, for the
// journal's tests.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "audit/calendar.h"
#include "audit/files.h"
#include "audit/journal.h"
#include "audit/session.h"
#include "main/temp_dir.h"

namespace zandro::audit::testing {

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS.mmmZ".
inline int64_t at(std::string_view t) {
  auto num = [&](size_t pos, size_t len) { return std::stoll(std::string(t.substr(pos, len))); };
  Date d{num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2))};
  return days_from_date(d) * 86'400'000 + num(11, 2) * 3'600'000 + num(14, 2) * 60'000 + num(17, 2) * 1000 + num(20, 3);
}

class SetClock {
 public:
  explicit SetClock(std::string_view t) : ms_(std::make_shared<std::atomic<int64_t>>(at(t))) {}
  void set(std::string_view t) const { ms_->store(at(t)); }
  WallClock clock() const {
    return [ms = ms_] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load())); };
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> ms_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A disk that can be held: while it is, every sync the journal makes waits,
// as on a stalled disk. The journal keeps its lock through the sweep's syncs
// and each record's writer waits for its own, so a held disk holds them all.
class HeldDisk {
 public:
  DiskSync sync() const {
    auto held = [state = state_](int fd, Result<void> (*sync)(int)) {
      std::unique_lock lock(state->mutex);
      ++state->waiting;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return !state->held; });
      --state->waiting;
      lock.unlock();
      return sync(fd);
    };
    return {[held](int fd) { return held(fd, sync_data); }, [held](int fd) { return held(fd, sync_file); }};
  }

  // Held until release() or until the returned guard goes, whichever comes
  // first: declared after the runtime, the guard lets its threads go before
  // the runtime waits for them, whatever the test's outcome.
  class Hold {
   public:
    explicit Hold(const HeldDisk& disk) : disk_(disk) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { disk_.release(); }

   private:
    const HeldDisk& disk_;
  };
  [[nodiscard]] Hold hold() const {
    std::lock_guard lock(state_->mutex);
    state_->held = true;
    return Hold(*this);
  }
  void release() const {
    {
      std::lock_guard lock(state_->mutex);
      state_->held = false;
    }
    state_->changed.notify_all();
  }
  // Waits up to ten seconds for a sync to be held up; false if none came.
  bool wait_until_holding() const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->waiting > 0; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    int waiting = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline api::RemotePeer client(std::string uuid = "sess-1", std::string origin_ip = "203.0.113.7",
                              std::string local_ip = "10.155.3.4") {
  api::RemotePeer peer;
  peer.uuid = std::move(uuid);
  peer.origin_ip = std::move(origin_ip);
  peer.local_ip = std::move(local_ip);
  return peer;
}

inline SocketAddress endpoint(const char* ip, uint16_t port) {
  return {*net::parse_ip(ip), port};
}

class JournalTest {
 public:
  JournalTest() : clock("2026-12-15T03:16:24.123Z") {}

  std::shared_ptr<AuditJournal> open(uint64_t days = 365, uint64_t max_bytes = default_max_bytes, DiskSync disk = {}) {
    auto journal = AuditJournal::open(dir_path(), days, max_bytes, clock.clock(), std::move(disk));
    if (!journal) throw std::runtime_error(journal.error().chain());
    return *journal;
  }

  std::string dir_path() const { return dir.file("journal"); }
  std::string file(const std::string& name) const { return dir_path() + "/" + name; }
  std::string day(const std::string& date) const { return read_file(file(date + ".jsonl")); }

  testutil::TempDir dir;
  SetClock clock;
};

}  // namespace zandro::audit::testing
