#pragma once

// The client side of the control protocol.

#include <chrono>
#include <string>

#include "ipc/framing.h"

namespace zandro::ipc {

// Connects to the service's socket at `path`.
Task<Result<Stream>> connect(std::string path);

// One exchange within 30 seconds: connect, send `request`, read one response,
// close. A Response::Error comes back as a failure carrying its message.
Task<Result<Response>> request(std::string path, Request request);

// The same with another time limit.
Task<Result<Response>> request_within(std::chrono::steady_clock::duration limit, std::string path, Request request);

}  // namespace zandro::ipc
