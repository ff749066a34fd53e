#pragma once

// Answering the one request of a control connection, the body of a connection
// task (see daemon.h): the request line has a deadline, queries are answered
// here, commands go through the executor's queue. At most one audit query runs
// in the whole process at a time, on a blocking thread.

#include <chrono>
#include <memory>
#include <string_view>

#include "api/audit_query.h"
#include "async/semaphore.h"
#include "daemon/service_command.h"
#include "daemon/status_values.h"
#include "ipc/framing.h"

namespace zandro::daemon {

// A peer has this long from connecting to send its whole request line.
inline constexpr std::chrono::seconds request_deadline{5};

// Serves the one request of a control connection: status, watch, diagnostics
// and audit queries here, commands through the executor's queue. An error ends
// the connection without a reply.
Task<Result<void>> serve_connection(ipc::Stream& stream, ipc::PeerCredentials credentials, ServiceStatusReceiver status,
                                    CommandSender commands);

// The one permit of the whole process that lets an audit query run: a second
// viewer is told to retry rather than queued.
async::Semaphore& audit_viewer_permits();

std::string_view audit_viewer_busy_message();

// The audit job, run on a blocking thread; it holds the viewer permit until
// the query itself has finished, whether or not anyone still waits for it.
ipc::Response audit_query_blocking(const api::Query& query, async::Semaphore::Permit permit);

}  // namespace zandro::daemon
