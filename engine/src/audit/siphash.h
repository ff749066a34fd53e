#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zandro::audit {

// SipHash with `c` compression and `d` finalisation rounds (2-4 is the
// reference variant, 1-3 the one the journal's cursors use).
uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::string_view data);

// The cursor's digest of a day file's first line: SipHash-1-3 with zero keys
// over the line's length as 8 little-endian bytes, then the line itself; 16
// lower-case hexadecimal digits.
std::string head_digest(std::string_view line);

}  // namespace zandro::audit
