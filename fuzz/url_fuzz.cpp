// Whatever the URL parser accepts, its href must parse again to the same href:
// serialising may not produce text that reads back differently.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = zandro::url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  const std::string href = parsed->href();
  auto reparsed = zandro::url::parse(href);
  if (!reparsed.ok()) {
    std::fprintf(stderr, "href does not parse (%s): %s\n", reparsed.error().message().c_str(), href.c_str());
    std::abort();
  }
  if (reparsed->href() != href) {
    std::fprintf(stderr, "href changes when parsed again: %s -> %s\n", href.c_str(), reparsed->href().c_str());
    std::abort();
  }
  return 0;
}
