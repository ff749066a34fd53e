#include "audit/directory.h"

#include <cstdlib>

namespace zandro::audit {

Result<std::filesystem::path> default_dir() {
  if (const char* dir = std::getenv("ZANDRO_AUDIT_DIR")) return std::filesystem::path(dir);
  if (const char* state = std::getenv("XDG_STATE_HOME")) return std::filesystem::path(state) / "zandro/audit";
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".local/state" / "zandro/audit";
  return Error("Set ZANDRO_AUDIT_DIR to a writable private directory");
}

}  // namespace zandro::audit
