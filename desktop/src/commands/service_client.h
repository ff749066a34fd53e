#pragma once

// The road from a command to the local service: a fresh connection for each
// request, one request line, one reply line, 30 seconds for the whole
// exchange. Nothing is pooled or retried; a failure is reported once.

#include <string>

#include "api/status.h"
#include "async/asio.h"
#include "base/result.h"
#include "ipc/messages.h"

namespace zandro::service {

// ZANDRO_SOCKET when set (even empty), else the default, read at every call.
// A path that a C call would cut short at a NUL is refused here.
Result<std::string> socket_path();

// Sends `request` over the road above. An error reply comes back as a failure
// carrying the service's message; the socket-path failure is the outermost
// message of a refused path.
Task<Result<ipc::Response>> request(ipc::Request request);

// The service's combined status; "Unexpected service response" for any reply
// but a status.
Task<Result<api::ServiceStatus>> status();

// The desktop's own status for a service it cannot reach or understand: both
// sides "unavailable" with `message`, no addresses, every counter zero.
api::ServiceStatus unavailable_status(std::string message);

}  // namespace zandro::service
