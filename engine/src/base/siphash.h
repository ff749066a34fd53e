#pragma once

// SipHash, the keyed hash. Tables whose keys come from outside (peers,
// clients) and values an outside party must not predict (initial sequence
// numbers) key it with a secret from secure_random; the journal's cursor
// digest uses fixed zero keys, as it only tells files apart.

#include <cstdint>
#include <string_view>

namespace zandro {

// SipHash with `c` compression and `d` finalisation rounds (2-4 is the
// reference variant, 1-3 the cheaper one for hash tables and digests).
uint64_t siphash(int c, int d, uint64_t k0, uint64_t k1, std::string_view data);

}  // namespace zandro
