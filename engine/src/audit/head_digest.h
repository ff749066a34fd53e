#pragma once

// The digest a query cursor carries of the day file it points into, so that a
// cursor into a file that was pruned and written again is refused rather than
// read at the wrong place. It tells files apart; it is no secret and no
// signature.

#include <string>
#include <string_view>

namespace zandro::audit {

// The cursor's digest of a day file's first line: SipHash-1-3 with zero keys
// over the line's length as 8 little-endian bytes, then the line itself; 16
// lower-case hexadecimal digits.
std::string head_digest(std::string_view line);

}  // namespace zandro::audit
