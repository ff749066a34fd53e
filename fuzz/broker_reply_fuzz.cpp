// A reply body from the broker, decoded as the sessions decode each of its
// endpoints' replies. The first byte picks the endpoint, the rest is the body.
// Nothing may crash; a refusal must say what was refused.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "api/broker_records.h"
#include "json/read.h"

namespace {

using namespace zandro;

template <class T>
void decode(std::string_view body, json::Reader<T> reader) {
  Result<T> decoded = json::from_text(body, reader);
  if (!decoded && decoded.error().message().empty()) {
    std::fprintf(stderr, "a refusal without a reason\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: decode<api::AgentConfig>(body, api::AgentConfig::deserialize); break;
    case 1: decode<api::ServerResponse>(body, api::ServerResponse::deserialize); break;
    case 2: decode<api::ClientResponse>(body, api::ClientResponse::deserialize); break;
    default: decode<std::vector<std::string>>(body, json::read_string_list); break;
  }
  return 0;
}
