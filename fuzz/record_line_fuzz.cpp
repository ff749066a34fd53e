// The journal reader's line splitting and record test on arbitrary bytes: the
// lines it hands out must be exactly the input, cut after each "\n", none
// longer than the viewer's limit, and a failure may only come from a line that
// is longer; a record it accepts must read the same after it is written back.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "audit/record_line.h"
#include "json/write.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(std::min<size_t>(text.size(), 200)), text.data());
  std::abort();
}

void check_record(const std::string& line) {
  auto record = zandro::audit::parse_record(line);
  if (!record) return;
  if (line.back() != '\n') fail("a line without its newline counts as a record", line);
  std::string written;
  zandro::json::write_value(written, *record);
  auto again = zandro::audit::parse_record(written + "\n");
  if (!again) fail("a record stops being one when written back", written);
  std::string rewritten;
  zandro::json::write_value(rewritten, *again);
  if (rewritten != written) fail("a record changes when written back twice", written);
}

// Splits the input with `reader`; the lines, or "!" followed by the error.
std::string split(zandro::audit::BufferedReader& reader, std::string_view input) {
  std::string joined;
  std::string line;
  while (true) {
    auto n = zandro::audit::read_record_line(reader, line);
    if (!n) {
      // Only a line over the limit may fail, and it must really be one.
      size_t rest_line = input.substr(joined.size()).find('\n');
      size_t length = rest_line == std::string_view::npos ? input.size() - joined.size() : rest_line + 1;
      if (length <= zandro::audit::max_line_bytes) fail("a line within the limit was refused", line);
      return joined + "!" + n.error().message();
    }
    if (*n == 0) break;
    if (*n != line.size() || line.size() > zandro::audit::max_line_bytes) fail("bad line length", line);
    if (line.find('\n') != line.size() - 1 && line.find('\n') != std::string::npos) fail("two lines in one", line);
    check_record(line);
    joined += line;
  }
  if (joined != input) fail("the lines are not the input", input);
  return joined;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  zandro::audit::BufferedReader memory(input);
  std::string from_memory = split(memory, input);

  // The same bytes through a file descriptor, which reads in buffer-sized pieces.
  int fd = ::memfd_create("record-line-fuzz", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  zandro::audit::BufferedReader file(fd, size);
  std::string from_file = split(file, input);
  ::close(fd);
  if (from_file != from_memory) fail("file and memory readers disagree", input);
  return 0;
}
