#include "daemon/accept_connection.h"

#include <cerrno>

#include "async/first_of.h"
#include "async/timeout.h"
#include "daemon/log_target.h"
#include "diagnostics/log.h"

namespace zandro::daemon {

namespace {

bool may_pass(const Error& error) {
  switch (error.os_code()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
  }
}

}  // namespace

Task<Result<ipc::Accepted>> accept_connection(ipc::ControlListener& listener, Executor stream_executor) {
  while (true) {
    auto accepting = async::abortable(listener.accept(stream_executor));
    auto accepted = co_await std::move(accepting);
    if (accepted.ok() || !may_pass(accepted.error())) co_return std::move(accepted);
    LOG_WARN(log_target, "Could not accept a control connection; retrying",
             log::display("error", accepted.error().message()));
    co_await async::sleep_for(accept_retry_pause);
  }
}

}  // namespace zandro::daemon
