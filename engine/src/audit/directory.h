#pragma once

#include <filesystem>

#include "base/result.h"

namespace zandro::audit {

// The audit journal's directory, from the environment as it is at each call:
// ZANDRO_AUDIT_DIR as given, else under XDG_STATE_HOME, else under HOME's
// .local/state.
Result<std::filesystem::path> default_dir();

}  // namespace zandro::audit
