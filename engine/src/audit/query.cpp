#include "audit/query.h"

namespace zandro::audit {

// The journal reader is not part of this build yet; every query says so.
Result<api::Page> query(const std::filesystem::path&, const api::Query&) {
  return Error("The audit journal is not available in this build");
}

}  // namespace zandro::audit
