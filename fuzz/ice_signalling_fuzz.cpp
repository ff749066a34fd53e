// The texts a matched peer sends through the broker, as the ICE side takes
// them: the whole input as its description, whose credentials go to the
// agent, and each of its lines as a candidate line given to the agent
// (libnice's own parser included). Credentials taken must be 1 to 256 bytes
// without white space, and no candidate may add a bypass address: a peer
// must never pull a destination out of the tunnel.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "ice/ice_agent.h"
#include "ice/signalling.h"

namespace {

using namespace zandro::ice;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_credential(std::string_view value, std::string_view input) {
  if (value.empty() || value.size() > 256) fail("a credential of the wrong length was taken", input);
  if (trim(value) != value || value.find_first_of(" \t\r\n") != std::string_view::npos) {
    fail("a credential with white space was taken", input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Making an agent costs more than the rest: one serves a hundred inputs.
  static std::optional<IceAgent> agent;
  static int uses = 0;
  if (!agent || ++uses % 100 == 0) {
    agent.reset();
    auto made = make_ice_agent(AgentSettings{}, {});
    if (!made) fail("no ICE agent", made.error().chain());
    agent.emplace(std::move(made).value());
  }

  auto credentials = parse_remote_credentials(text);
  if (credentials) {
    check_credential(credentials->ufrag, text);
    check_credential(credentials->password, text);
    (void)agent->ice_agent->prepare(data[0] & 1, *credentials);
  }

  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    (void)agent->add_remote_candidate(line);
  }
  if (!agent->bypass_addresses.empty()) fail("a peer's candidate became a bypass address", text);
  return 0;
}
