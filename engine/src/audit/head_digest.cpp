#include "audit/head_digest.h"

#include <cstdint>
#include <cstdio>

#include "base/siphash.h"

namespace zandro::audit {

std::string head_digest(std::string_view line) {
  std::string input(8, '\0');
  uint64_t length = line.size();
  for (size_t i = 0; i < 8; ++i) input[i] = static_cast<char>(length >> (8 * i));
  input.append(line);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash(1, 3, 0, 0, input)));
  return hex;
}

}  // namespace zandro::audit
