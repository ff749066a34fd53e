#pragma once

// The destinations the broker offers, asked by the desktop itself: the one
// broker exchange that is not an engine session's. Each call makes its own
// broker client, so nothing is shared or cached between calls.

#include <string>
#include <vector>

#include "api/api.h"
#include "async/asio.h"
#include "base/result.h"
#include "shell/dispatcher.h"

namespace zandro::commands {

// The broker's list, cleaned: only two capital letters A to Z, sorted by
// byte, each once. Anything that is not such a code is dropped silently.
Task<Result<std::vector<std::string>>> country_codes(api::Api api);

// The same list as the page's answer, for the broker at `api_url`.
Task<shell::Answer> countries(std::string api_url);

}  // namespace zandro::commands
