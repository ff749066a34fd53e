#pragma once

#include <filesystem>

#include "api/audit_query.h"
#include "base/result.h"

namespace zandro::audit {

// One page of the journal in `dir` for `query`. Synchronous file work that
// keeps no state between calls and changes no file: callers run it on a
// blocking thread.
Result<api::Page> query(const std::filesystem::path& dir, const api::Query& query);

}  // namespace zandro::audit
