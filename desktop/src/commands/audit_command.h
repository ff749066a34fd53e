#pragma once

// The audit viewer's one way into the journal the service keeps: a search,
// passed on to the service as it was meant, and one page back. The service
// checks the filters' values; this side checks only their JSON types.

#include "async/asio.h"
#include "shell/call.h"
#include "shell/dispatcher.h"

namespace zandro::commands {

Task<shell::Answer> query_audit(const shell::Call& call);

}  // namespace zandro::commands
