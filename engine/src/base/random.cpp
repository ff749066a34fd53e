#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace zandro {

void secure_random(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("the kernel's random generator failed");
    got += static_cast<size_t>(n);
  }
}

uint64_t secure_random_u64() {
  uint8_t bytes[8];
  secure_random(bytes);
  uint64_t value = 0;
  for (uint8_t b : bytes) value = value << 8 | b;
  return value;
}

size_t fast_random_below(size_t bound) {
  // Small and quick, and plenty for an even choice among a few; a fresh seed
  // per thread keeps threads and runs from making the same choices.
  thread_local std::minstd_rand engine{static_cast<std::minstd_rand::result_type>(secure_random_u64())};
  return std::uniform_int_distribution<size_t>(0, bound - 1)(engine);
}

}  // namespace zandro
