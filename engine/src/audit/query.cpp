/*
 * Checks a query, opens that day's file and walks its lines from the cursor's offset or from the
 * start, collecting records that pass the filters. The file size is taken once after opening and
 * bounds the whole call, so lines appended meanwhile are left out. A page ends at the end of that
 * span, without a cursor, or at a limit on records, text, bytes scanned or time, with one. The
 * cursor pairs the byte offset with a digest of the first line, by which the next call detects a
 * replaced beginning.
 */
#include "audit/query.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "audit/calendar.h"
#include "audit/files.h"
#include "audit/head_digest.h"
#include "audit/record_line.h"
#include "json/write.h"

namespace zandro::audit {

namespace {

constexpr size_t max_records = 50;
constexpr uint64_t max_record_text = 12288;
constexpr uint64_t max_scan_bytes = 4 * 1024 * 1024 - 1;
constexpr auto page_time = std::chrono::seconds(2);

Error changed_during_browsing() {
  return Error("Audit journal changed during browsing; search again");
}

// The date becomes part of a file name, so it must equal its own formatted form, not merely parse.
// A cursor for another date is refused because its offset belongs to another file.
Result<void> validate(const api::Query& q) {
  auto date = parse_date(q.date);
  if (!date) return invalid_date_error(std::move(date).error());
  if (format_date(*date) != q.date) return Error("Invalid date");
  if (q.protocol && *q.protocol != "TCP" && *q.protocol != "UDP") return Error("Protocol must be TCP or UDP");
  if (q.port && *q.port == 0) return Error("Port must be between 1 and 65535");
  if (q.sessionId && (q.sessionId->empty() || q.sessionId->size() > 256)) return Error("Invalid session ID");
  if (q.cursor && (q.cursor->date != q.date || q.cursor->head.size() != 16)) return Error("Invalid audit cursor");
  return success();
}

// Compares parsed addresses, so two spellings of one address match; text that does not parse
// matches nothing.
bool same_ip(const json::Value* value, const net::IpAddress& filter) {
  if (value == nullptr || value->kind != json::Kind::string) return false;
  auto ip = net::parse_ip(value->text);
  return ip && *ip == filter;
}

bool same_text(const json::Value* value, const std::string& filter) {
  return value != nullptr && value->kind == json::Kind::string && value->text == filter;
}

}  // namespace

Error invalid_date_error(Error cause) {
  return Error("Choose a valid UTC date", std::move(cause));
}

// An unset filter passes everything, but a set one rejects records that lack its field. The port
// is compared at 64 bits, so 65616 is not cut down to 80.
bool matches(const api::Query& q, const json::Value& record) {
  if (q.clientIp && !same_ip(member(record, "client_ip"), *q.clientIp)) return false;
  if (q.destinationIp && !same_ip(member(record, "destination_ip"), *q.destinationIp)) return false;
  if (q.port) {
    const json::Value* port = member(record, "destination_port");
    auto n = port ? as_u64(*port) : std::nullopt;
    if (!n || *n != *q.port) return false;
  }
  if (q.protocol && !same_text(member(record, "protocol"), *q.protocol)) return false;
  if (q.sessionId && !same_text(member(record, "session_id"), *q.sessionId)) return false;
  return true;
}

Result<api::Page> query(const std::filesystem::path& dir, const api::Query& q) {
  TRY(validate(q));
  std::filesystem::path path = dir / (q.date + ".jsonl");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int code = errno;
    // With no cursor a missing file just means an empty day; with one, an earlier page came from
    // that file.
    if (!q.cursor && code == ENOENT) return api::Page{};
    return Error("Cannot read audit journal; search again", Error::system(code));
  }
  if (!S_ISREG(st.st_mode)) return Error("Audit journal must be a regular file");
  // The path may change after lstat: O_NOFOLLOW refuses a symlink, O_NONBLOCK keeps a FIFO from
  // hanging the open, and fstat then checks what was really opened.
  auto opened = open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened) return Error("Cannot open audit journal", std::move(opened).error());
  Fd fd = std::move(opened).value();
  if (::fstat(fd.get(), &st) != 0) return Error::system(errno);
  if (!S_ISREG(st.st_mode)) return Error("Audit journal must be a regular file");
  const auto size = static_cast<uint64_t>(st.st_size);

  std::string line;
  {
    BufferedReader first(fd.get(), size);
    TRY(read_record_line(first, line));
  }
  std::string head = head_digest(line);
  uint64_t start = 0;
  if (q.cursor) {
    if (q.cursor->head != head || q.cursor->offset > size) return changed_during_browsing();
    start = q.cursor->offset;
  }
  // The first reader buffered past its line and moved the descriptor, so the position must be set
  // even when start is 0.
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return Error::system(errno);
  BufferedReader reader(fd.get(), size - start);

  api::Page page;
  if (start >= size) return page;
  const auto deadline = std::chrono::steady_clock::now() + page_time;
  uint64_t pos = start;
  uint64_t budget = 0;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    size_t n = TRY(read_record_line(reader, line));
    // Here pos is still below size, so an early end means the file has shrunk.
    if (n == 0) return changed_during_browsing();
    if (auto record = parse_record(line)) {
      if (matches(q, *record)) {
        text.clear();
        json::write_value(text, *record);
        // One text of 12287 bytes brings an empty page's budget to exactly 12288, which still
        // fits; anything longer would fit no page and is only counted.
        if (text.size() >= max_record_text) {
          ++page.skipped;
        } else {
          budget += text.size() + 1;
          // The record that does not fit starts the next page.
          if (budget > max_record_text) break;
          page.records.push_back(std::move(*record));
        }
      }
    } else {
      ++page.skipped;
    }
    pos += n;
    if (pos >= size) return page;
    if (pos - start > max_scan_bytes || page.records.size() >= max_records) break;
  }
  page.nextCursor = api::Cursor{q.date, pos, head};
  return page;
}

}  // namespace zandro::audit
