/*
 * Cuts bytes into lines and decides which lines count as records. BufferedReader serves lines from
 * pending_, a view that fill() renews from the descriptor once it is used up; a reader over memory
 * starts with its whole input there. read_record_line puts the length limit on top, and
 * parse_record checks the fields through the same member and number helpers that filtering and
 * pruning use.
 */
#include "audit/record_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "audit/calendar.h"
#include "json/parse.h"

namespace zandro::audit {

namespace {

constexpr size_t buffer_bytes = size_t{64} * 1024;

bool is_text(const json::Value* v) {
  return v != nullptr && v->kind == json::Kind::string;
}

}  // namespace

BufferedReader::BufferedReader(int fd, uint64_t limit) : fd_(fd), remaining_(limit), buffer_(buffer_bytes) {}

BufferedReader::BufferedReader(std::string_view bytes) : pending_(bytes) {}

// Call this only when pending_ is empty: the read overwrites the buffer that pending_ points into.
// False means the input or the limit is used up, while a failed read is an error.
Result<bool> BufferedReader::fill() {
  if (fd_ < 0 || remaining_ == 0) return false;
  size_t want = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), remaining_));
  while (true) {
    ssize_t n = ::read(fd_, buffer_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system(errno);
    if (n == 0) return false;
    remaining_ -= static_cast<uint64_t>(n);
    pending_ = std::string_view(buffer_.data(), static_cast<size_t>(n));
    return true;
  }
}

// A line that spans several fills is joined in `out`. With "abc\nde" left and a large max, the
// calls return 4, then 2 for the unfinished tail, then 0.
Result<size_t> BufferedReader::read_line(std::string& out, size_t max) {
  size_t taken = 0;
  while (taken < max) {
    if (pending_.empty()) {
      bool more = TRY(fill());
      if (!more) break;
    }
    std::string_view window = pending_.substr(0, max - taken);
    size_t newline = window.find('\n');
    size_t n = newline == std::string_view::npos ? window.size() : newline + 1;
    out.append(pending_.substr(0, n));
    pending_.remove_prefix(n);
    taken += n;
    if (newline != std::string_view::npos) break;
  }
  return taken;
}

Result<size_t> read_record_line(BufferedReader& reader, std::string& line) {
  line.clear();
  // Asking for one byte more than the limit tells a line of exactly 65536 bytes, which passes,
  // from a longer one, which returns 65537.
  size_t n = TRY(reader.read_line(line, max_line_bytes + 1));
  if (n > max_line_bytes) return Error("Audit record exceeds the viewer limit; use scripts/query-audit.py");
  return n;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

// from_chars reports overflow, so 18446744073709551616 gives nothing instead of wrapping; the end
// check demands that the whole text was used.
std::optional<uint64_t> as_u64(const json::Value& v) {
  if (v.kind != json::Kind::number || v.number_class != json::NumberClass::unsigned_integer) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> as_i64(const json::Value& v) {
  if (v.kind != json::Kind::number || v.number_class == json::NumberClass::fraction_or_exponent) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
  if (ec != std::errc() || end != v.text.data() + v.text.size()) return std::nullopt;
  return n;
}

std::optional<json::Value> parse_record(std::string_view line) {
  // A last line caught half written has no "\n" yet and is refused even if its JSON happens to
  // parse.
  if (line.empty() || line.back() != '\n') return std::nullopt;
  auto parsed = json::parse(line);
  if (!parsed || parsed->kind != json::Kind::object) return std::nullopt;
  const json::Value& record = *parsed;
  const json::Value* timestamp = member(record, "timestamp");
  if (!is_text(timestamp) || !is_rfc3339(timestamp->text)) return std::nullopt;
  if (!is_text(member(record, "event")) || !is_text(member(record, "recording_id")) ||
      !is_text(member(record, "session_id"))) {
    return std::nullopt;
  }
  const json::Value* sequence = member(record, "sequence");
  if (sequence == nullptr) return std::nullopt;
  auto n = as_u64(*sequence);
  if (!n || *n < 1) return std::nullopt;
  // `record` and the member pointers refer into `parsed`, so the move has to come after the last
  // check.
  return std::move(parsed).value();
}

}  // namespace zandro::audit
