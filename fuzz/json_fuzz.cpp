// Whatever the JSON layer accepts, it must write as text it accepts again and
// writes identically; the typed readers must refuse cleanly whatever they get.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"

namespace zandro::json {
namespace {

std::string written(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void read_typed(const Value& v) {
  (void)read_u64(v);
  (void)read_string_list(v);

  uint64_t id = 0;
  std::vector<std::string> names;
  std::optional<std::string> note;
  for (UnknownKeys unknown : {UnknownKeys::refuse, UnknownKeys::skip}) {
    (void)read_record(v, "struct Sample",
                      {
                          {"id", Presence::required,
                           [&](const Value& f) -> Result<void> {
                             id = TRY(read_u64(f));
                             return success();
                           }},
                          {"names", Presence::defaulted,
                           [&](const Value& f) -> Result<void> {
                             names = TRY(read_string_list(f));
                             return success();
                           }},
                          {"note", Presence::optional,
                           [&](const Value& f) -> Result<void> {
                             note = TRY(read_optional<std::string>(f, read_string));
                             return success();
                           }},
                      },
                      unknown);
  }
}

}  // namespace
}  // namespace zandro::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zandro::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse(text);
  if (!parsed.ok()) return 0;

  std::string first = written(*parsed);
  auto reparsed = parse(first);
  if (!reparsed.ok()) fail("written text does not parse", first);
  if (written(*reparsed) != first) fail("written text changes when written again", first);

  read_typed(*parsed);
  return 0;
}
