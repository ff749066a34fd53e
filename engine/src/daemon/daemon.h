#pragma once

#include <string>

#include "api/config.h"
#include "async/cancellation.h"
#include "base/result.h"

namespace zandro::daemon {

// The local service: runs until `main_token` is cancelled or it fails.
Task<Result<void>> run(api::EngineConfig config, std::string socket_path, async::CancellationToken main_token);

}  // namespace zandro::daemon
