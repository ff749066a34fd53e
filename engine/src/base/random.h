#pragma once

#include <cstdint>
#include <span>

namespace zandro {

// Fills `out` from the kernel's secure generator; throws std::runtime_error
// when there is none, since no key or identifier may then be made up.
void secure_random(std::span<uint8_t> out);

uint64_t secure_random_u64();

}  // namespace zandro
