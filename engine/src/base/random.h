#pragma once

// Random numbers, one helper for each need; any thread may call them.
// secure_random: keys, identifiers and anything else an outside party must
// not guess or predict (hash keys, sequence-number secrets, IP
// identifications, tunnel addresses), from the kernel's generator.
// fast_random_below: choices that need only be fair or spread out (which of
// several events that came together goes first), from a generator of the
// calling thread seeded from the secure one; never for anything an outside
// party could gain by predicting.

#include <cstddef>
#include <cstdint>
#include <span>

namespace zandro {

// Fills `out` from the kernel's secure generator; throws std::runtime_error
// when there is none, since no key or identifier may then be made up.
void secure_random(std::span<uint8_t> out);

uint64_t secure_random_u64();

// A number from 0 to bound - 1; bound must not be 0.
size_t fast_random_below(size_t bound);

}  // namespace zandro
