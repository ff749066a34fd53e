/*
 * Passes requests to the local service and narrows the replies. status goes through request, which
 * resolves the socket path on each call, so a refused path ends the request before any connection
 * is tried.
 */
#include "commands/service_client.h"

#include "ipc/client.h"
#include "ipc/unix/control_socket.h"
#include "shell/call.h"

namespace zandro::service {

Result<std::string> socket_path() {
  return shell::c_text(ipc::socket_path(), "The Zandro service socket path");
}

Task<Result<ipc::Response>> request(ipc::Request request) {
  Result<std::string> path = socket_path();
  if (!path) co_return std::move(path).error();
  auto exchange = ipc::request(std::move(path).value(), std::move(request));
  co_return co_await std::move(exchange);
}

Task<Result<api::ServiceStatus>> status() {
  auto asking = request(ipc::Request{ipc::Request::Status{}});
  Result<ipc::Response> reply = co_await std::move(asking);
  if (!reply) co_return std::move(reply).error();
  // A successful exchange can still carry another kind of reply, so the kind is checked before the
  // status is moved out.
  if (auto* s = std::get_if<ipc::Response::Status>(&reply->kind)) co_return std::move(s->status);
  co_return Error("Unexpected service response");
}

api::ServiceStatus unavailable_status(std::string message) {
  api::Status side;
  side.phase = "unavailable";
  side.message = std::move(message);
  // Both sides are copies of the same value.
  return api::ServiceStatus{side, side};
}

}  // namespace zandro::service
