#pragma once

// Reading the journal for the local user: pages of records, filtered as the
// query asks. Read-only and stateless, so it may run beside the writer and
// other queries on a blocking thread, never on the event loop.

#include <filesystem>

#include "api/audit_query.h"
#include "base/result.h"
#include "json/value.h"

namespace zandro::audit {

// One page of the journal in `dir` for `query`. Synchronous file work that
// keeps no state between calls, takes no journal lock and changes no file:
// callers run it on a blocking thread.
Result<api::Page> query(const std::filesystem::path& dir, const api::Query& query);

// Whether the record passes every filter the query sets.
bool matches(const api::Query& query, const json::Value& record);

// "Choose a valid UTC date" around the date parser's complaint.
Error invalid_date_error(Error cause);

}  // namespace zandro::audit
