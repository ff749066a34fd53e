#pragma once

// Where the journal lives and the values it reads from the environment, plus
// the random identifiers its records and files are named with. Every call
// reads the environment afresh; nothing here touches the directory itself.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace zandro::audit {

// The audit journal's directory, from the environment as it is at each call:
// ZANDRO_AUDIT_DIR as given, else under XDG_STATE_HOME, else under HOME's
// .local/state.
Result<std::filesystem::path> default_dir();

// A positive whole number from the environment variable `name` (an optional
// leading "+", then decimal digits), or `fallback` when it is not set.
Result<uint64_t> env_positive_u64(const char* name, uint64_t fallback);

// 128 fresh random bits from the kernel's cryptographically secure generator,
// as 32 lower-case hexadecimal digits.
std::string random_hex_id();

}  // namespace zandro::audit
