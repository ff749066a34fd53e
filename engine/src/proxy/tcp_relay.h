#pragma once

// The client's TCP connections, terminated by the stack, carried over the
// exit host's own TCP sockets.

#include <chrono>
#include <memory>

#include "async/asio.h"
#include "async/cancellation.h"
#include "audit/session.h"
#include "base/result.h"
#include "netstack/stack.h"
#include "proxy/flow_limits.h"

namespace zandro::proxy {

inline constexpr std::chrono::seconds tcp_connect_timeout{15};
inline constexpr std::chrono::seconds tcp_idle_timeout{3600};

// Takes every connection the stack accepts, records it, admits it under
// `limit` and relays it in a task of its own, until `cancel` (success), the
// listener ends (success) or a journal write fails (that error). Flows still
// running are aborted and so recorded as interrupted.
Task<Result<void>> tcp_accept_loop(netstack::TcpListener listener, std::shared_ptr<audit::AuditSession> session,
                                   async::CancellationToken cancel, FlowLimit limit);

// One admitted flow: connect, record, copy both ways with half-close, finish
// with "closed" or "error_or_timeout". The client's connection ends with FIN
// only when the destination closed cleanly, otherwise with RST. The idle
// limit is a parameter so that tests need not wait an hour.
Task<Result<void>> relay_tcp(audit::AuditFlow flow, netstack::SocketAddress destination, netstack::TcpStream stream,
                             PermitPair permits, std::chrono::steady_clock::duration idle_timeout = tcp_idle_timeout);

}  // namespace zandro::proxy
