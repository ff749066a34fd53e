#pragma once

#include <string>

#include "api/config.h"
#include "async/cancellation.h"
#include "base/result.h"

namespace zandro::daemon {

// The local service: cleans up what an earlier run left behind, then serves
// the control socket at `socket_path` until `main_token` is cancelled or it
// fails. Success when the token ended it; otherwise the error that did.
Task<Result<void>> run(api::EngineConfig config, std::string socket_path, async::CancellationToken main_token);

}  // namespace zandro::daemon
