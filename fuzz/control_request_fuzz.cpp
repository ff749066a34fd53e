// One frame from a local user of the control socket, as the service takes it:
// parsed as a request, and a connection's configuration checked as the
// service checks it before anything runs. A request it accepts must write
// as a frame it accepts again and writes identically.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "ipc/framing.h"
#include "ipc/messages.h"

namespace {

using zandro::ipc::Request;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

std::string written(const Request& request) {
  std::string out;
  request.serialize(out);
  return out;
}

void check_config(const Request& request) {
  auto check = [](const auto& kind) {
    if constexpr (requires { kind.config; }) (void)kind.config.validate();
  };
  std::visit(check, request.kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto request = Request::parse(frame);
  if (!request) return 0;
  check_config(*request);

  std::string first = written(*request);
  auto again = Request::parse(first + "\n");
  if (!again) fail("a written request does not parse", first);
  if (again->tag() != request->tag()) fail("a written request changes its command", first);
  if (written(*again) != first) fail("a written request changes when written again", first);
  return 0;
}
