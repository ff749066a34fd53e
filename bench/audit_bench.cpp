// Audit journal throughput: durable appends per second against raw
// write+fdatasync of the same bytes, and query pages per second over a 100 MB
// day file against splitting the same file into lines.
//
//   audit_bench WORK_DIR   (on the disk to measure; it is emptied first)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "audit/journal.h"
#include "audit/query.h"
#include "audit/record_line.h"
#include "audit/session.h"

namespace {

using namespace zandro;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a wall-clock adjustment during a run cannot distort a measurement.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The parse result is dereferenced unchecked, so `ip` must be a valid address literal; the callers
// here pass only constants.
audit::SocketAddress endpoint(const char* ip, uint16_t port) {
  return {*net::parse_ip(ip), port};
}

// std::exit does not unwind the stack, so locals of the callers are not destroyed and WORK_DIR
// keeps what the run had written so far.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "audit_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) die("cannot read " + path);
  char* buf = nullptr;
  size_t cap = 0;
  // getline allocates and grows `buf` itself and returns the length with the line feed included,
  // so the copies keep the exact bytes of the file. It returns -1 at the end, which stops the
  // loop; the one buffer is freed afterwards.
  for (ssize_t n; (n = ::getline(&buf, &cap, f)) > 0;) lines.emplace_back(buf, static_cast<size_t>(n));
  std::free(buf);
  std::fclose(f);
  return lines;
}

// Flows of one session, two records each, for `records` records.
void bench_appends(const std::filesystem::path& dir, int records) {
  auto journal = audit::AuditJournal::open(dir / "append", 365, audit::default_max_bytes);
  if (!journal) die(journal.error().chain());
  api::RemotePeer client;
  client.uuid = "bench-session";
  client.origin_ip = "203.0.113.7";
  client.local_ip = "10.155.3.4";
  auto start = Clock::now();
  auto session = audit::AuditJournal::begin_session(*journal, client);
  if (!session) die(session.error().chain());
  // Each turn makes one flow, a start and a finish. With records = 4000, i runs 1, 3, ... 3999,
  // which is 2000 flows. The rates below use the number of lines found on disk, not this count.
  for (int i = 1; i < records; i += 2) {
    auto flow = (*session)->start_flow("TCP", endpoint("10.155.3.4", 40000), endpoint("93.184.216.34", 443));
    if (!flow) die(flow.error().chain());
    if (auto done = flow->finish("closed"); !done) die(done.error().chain());
  }
  // Taken before the files are read back, so the figure covers begin_session and the flows but
  // neither opening the journal nor collecting its lines.
  double journal_seconds = seconds_since(start);

  // The same lines, appended to one descriptor kept open, each followed by
  // fdatasync: what durability costs without the journal's own work.
  std::vector<std::string> lines;
  // The journal may have written more than one day file if the run crossed midnight, so every
  // .jsonl file is gathered. The iteration order does not matter: only the sizes and the number of
  // the writes count.
  for (const auto& entry : std::filesystem::directory_iterator(dir / "append")) {
    if (entry.path().extension() == ".jsonl") {
      auto day = lines_of(entry.path());
      lines.insert(lines.end(), day.begin(), day.end());
    }
  }
  std::string raw_path = (dir / "raw.jsonl").string();
  int fd = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + raw_path);
  // The clock restarts after the lines are in memory and the file exists, leaving only write and
  // fdatasync inside the raw measurement.
  start = Clock::now();
  uint64_t bytes = 0;
  for (const auto& line : lines) {
    // A short write counts as a failure too; continuing after one would compare different amounts
    // of data.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("raw write failed");
    if (::fdatasync(fd) != 0) die("raw fdatasync failed");
    bytes += line.size();
  }
  double raw_seconds = seconds_since(start);
  ::close(fd);

  // Both rates divide the same number of lines, so the printed ratio comes down to raw_seconds /
  // journal_seconds: 2 s raw against 4 s for the journal prints 0.50.
  double journal_rate = static_cast<double>(lines.size()) / journal_seconds;
  double raw_rate = static_cast<double>(lines.size()) / raw_seconds;
  std::printf("appends: %zu records of %.0f bytes on average\n", lines.size(),
              static_cast<double>(bytes) / static_cast<double>(lines.size()));
  std::printf("  journal (open, torn-tail check, write, fdatasync, close): %9.0f records/s\n", journal_rate);
  std::printf("  raw write+fdatasync of the same bytes, one open file:     %9.0f records/s\n", raw_rate);
  std::printf("  journal / raw: %.2f\n", journal_rate / raw_rate);
}

constexpr unsigned long long first_unix_ms = 1797304584123;  // 2026-12-15T03:16:24.123Z

// A day file of `target` bytes of flow records from 200 sessions, one
// millisecond apart.
std::string make_day(const std::filesystem::path& dir, uint64_t target) {
  // The journal of bench_sweep later opens this same directory, so it is created with access for
  // the owner alone, whatever the umask says.
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  std::string path = (dir / "2026-12-15.jsonl").string();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot create " + path);
  uint64_t written = 0;
  char line[1024];
  // The size is tested before each record, so the file ends with a whole line and passes `target`
  // by less than one record. At over 500 bytes a record, 100 MB is fewer than 200,000 records,
  // about three minutes of milliseconds, so all of them stay on 2026-12-15.
  for (unsigned long long i = 0; written < target; ++i) {
    // Records go round the 200 sessions in turn. For i = 450 the session is session-50 (450 %
    // 200), its sequence is 3 (450 / 200 + 1) and unix_ms is first_unix_ms + 450. The longest line
    // stays well below the 1024 bytes of `line`, so n is also the number of bytes stored.
    int n = std::snprintf(
        line, sizeof line,
        R"({"bytes_received":%llu,"bytes_sent":%llu,"client_ip":"203.0.113.%llu","client_tunnel_ip":"10.155.3.4",)"
        R"("destination":"93.184.216.34:443","destination_ip":"93.184.216.34","destination_port":443,)"
        R"("duration_ms":%llu,"egress_local":"192.0.2.10:61000","egress_public":null,"elapsed_ms":%llu,)"
        R"("event":"flow_end","flow_id":"%032llx","identity_source":"broker_observation",)"
        R"("node_id":"0123456789abcdef0123456789abcdef","outcome":"closed","protocol":"TCP",)"
        R"("recording_id":"%032llx","schema":1,"sequence":%llu,"session_id":"session-%llu",)"
        R"("source":"10.155.3.4:40000","started_at":"2026-12-15T03:16:24.123Z",)"
        R"("timestamp":"2026-12-15T03:16:24.123Z","unix_ms":%llu})"
        "\n",
        i * 7, i * 3, i % 200, i % 5000, i, i, i % 200, i / 200 + 1, i % 200, first_unix_ms + i);
    std::fwrite(line, 1, static_cast<size_t>(n), f);
    written += static_cast<uint64_t>(n);
  }
  std::fclose(f);
  return path;
}

struct Scan {
  uint64_t pages = 0;
  uint64_t records = 0;
  double seconds = 0;
};

// Takes the query by value because it stores each page's cursor in it; the caller's query stays at
// the first page and can be reused.
Scan page_through(const std::filesystem::path& dir, api::Query q) {
  Scan scan;
  auto start = Clock::now();
  // The first request carries the query as given, and each later one the cursor of the page
  // before. A page without a cursor is the last, so at least one page is counted even when nothing
  // matches.
  do {
    auto page = audit::query(dir, q);
    if (!page) die(page.error().chain());
    ++scan.pages;
    scan.records += page->records.size();
    q.cursor = page->nextCursor;
  } while (q.cursor);
  scan.seconds = seconds_since(start);
  return scan;
}

// Returns the number of lines in the day file, from which bench_sweep works out the middle record.
// The file is left in place for that step.
uint64_t bench_queries(const std::filesystem::path& dir, uint64_t target) {
  std::filesystem::path day_dir = dir / "query";
  std::string path = make_day(day_dir, target);
  // Megabytes are decimal here (1e6 bytes), as in the 100'000'000 byte target.
  const double mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  // Baseline: the same bytes split into lines by the reader alone, no parsing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto start = Clock::now();
  audit::BufferedReader reader(fd, UINT64_MAX);
  std::string line;
  uint64_t lines = 0;
  while (true) {
    auto n = audit::read_record_line(reader, line);
    if (!n) die(n.error().chain());
    // A count of zero marks the end of the file and is not counted as a line.
    if (*n == 0) break;
    ++lines;
  }
  double split_seconds = seconds_since(start);
  ::close(fd);

  api::Query all;
  all.date = "2026-12-15";
  Scan every = page_through(day_dir, all);
  // The generated sessions are session-0 to session-199, so this name matches none and the query
  // has to go through the whole file without returning a record.
  api::Query none = all;
  none.sessionId = "no-such-session";
  Scan filtered = page_through(day_dir, none);

  std::printf("queries over a %.0f MB day file of %llu records (page cache warm):\n", mb,
              static_cast<unsigned long long>(lines));
  std::printf("  every record:        %6llu pages in %.2f s = %8.0f pages/s, %7.1f MB/s, %llu records\n",
              static_cast<unsigned long long>(every.pages), every.seconds,
              static_cast<double>(every.pages) / every.seconds, mb / every.seconds,
              static_cast<unsigned long long>(every.records));
  std::printf("  a filter that never matches: %llu pages in %.2f s = %8.1f pages/s, %7.1f MB/s\n",
              static_cast<unsigned long long>(filtered.pages), filtered.seconds,
              static_cast<double>(filtered.pages) / filtered.seconds, mb / filtered.seconds);
  std::printf("  line splitting alone: %.2f s = %7.1f MB/s\n", split_seconds, mb / split_seconds);
  // The same bytes are read in all three passes, so the inverse ratio of the times is the ratio of
  // throughputs: 0.05 s for splitting and 0.20 s for a query print 0.25.
  std::printf("  query / line splitting (throughput): every record %.2f, never matching %.2f\n",
              split_seconds / every.seconds, split_seconds / filtered.seconds);
  return lines;
}

// ru_maxrss is in kilobytes on Linux and is a high-water mark that never falls. The sweep
// therefore shows up in it only where it needs more than the earlier phases did at their peak.
long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The same 100 MB file as the cutoff day of a journal with one day of
// retention, half of its records expired: the sweep streams the kept half
// into its replacement.
void bench_sweep(const std::filesystem::path& dir, uint64_t lines) {
  std::filesystem::path day_dir = dir / "query";
  // Read before the journal is opened, since opening it replaces the file with the smaller kept
  // half.
  const double mb = static_cast<double>(std::filesystem::file_size(day_dir / "2026-12-15.jsonl")) / 1e6;
  // Record i carries first_unix_ms + i, so the time of record lines / 2 splits the file in the
  // middle: for 150,000 lines, records 0 to 74,999 are older.
  const auto cutoff = std::chrono::milliseconds(first_unix_ms + lines / 2);
  // A fixed clock exactly one day, the retention passed below, after the cutoff. The real date
  // would put the cutoff elsewhere and change how much is kept.
  audit::WallClock clock = [cutoff] { return std::chrono::system_clock::time_point(cutoff + std::chrono::days(1)); };
  long before = peak_rss_kb();
  auto start = Clock::now();
  // The sweep happens inside open, so timing this one call times the sweep.
  auto journal = audit::AuditJournal::open(day_dir, 1, audit::default_max_bytes, clock);
  if (!journal) die(journal.error().chain());
  double seconds = seconds_since(start);
  std::printf(
      "retention sweep of a %.0f MB cutoff day, half expired: %.2f s = %.1f MB/s, %.0f MB kept, "
      "peak RSS %.1f MB before, %.1f MB after\n",
      mb, seconds, mb / seconds, static_cast<double>((*journal)->used()) / 1e6, static_cast<double>(before) / 1024,
      static_cast<double>(peak_rss_kb()) / 1024);
}

}  // namespace

// The function try block turns exceptions, such as those of the filesystem calls, into the same
// message and exit status 1 as other failures; wrong usage returns 2.
int main(int argc, char** argv) try {
  if (argc != 2) {
    std::fprintf(stderr, "usage: audit_bench WORK_DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  // The order matters: bench_sweep needs the day file and line count from bench_queries, and it
  // rewrites that file, so the queries must come first.
  bench_appends(dir, 4000);
  uint64_t lines = bench_queries(dir, 100'000'000);
  bench_sweep(dir, lines);
  std::filesystem::remove_all(dir);
  return 0;
} catch (const std::exception& e) {
  die(e.what());
}
