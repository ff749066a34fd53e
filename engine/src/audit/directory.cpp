#include "audit/directory.h"

#include <cstdlib>
#include <string_view>

#include "base/random.h"
#include "base/utf8.h"

namespace zandro::audit {

Result<std::filesystem::path> default_dir() {
  if (const char* dir = std::getenv("ZANDRO_AUDIT_DIR")) return std::filesystem::path(dir);
  if (const char* state = std::getenv("XDG_STATE_HOME")) return std::filesystem::path(state) / "zandro/audit";
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".local/state" / "zandro/audit";
  return Error("Set ZANDRO_AUDIT_DIR to a writable private directory");
}

Result<uint64_t> env_positive_u64(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  if (replace_invalid_utf8(text) != text)
    return Error(std::string("environment variable was not valid unicode: ") + name);
  auto invalid = [&](const char* why) { return Error(std::string("Invalid ") + name, Error(why)); };
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return invalid("cannot parse integer from empty string");
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid("invalid digit found in string");
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return invalid("number too large to fit in target type");
    value = value * 10 + digit;
  }
  if (value == 0) return Error(std::string(name) + " must be positive");
  return value;
}

std::string random_hex_id() {
  uint8_t bytes[16];
  secure_random(bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

}  // namespace zandro::audit
