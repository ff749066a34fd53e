#include "daemon/serve_connection.h"

#include <optional>

#include "async/first_of.h"
#include "async/oneshot.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "audit/directory.h"
#include "audit/query.h"
#include "diagnostics/log_ring.h"

namespace zandro::daemon {

namespace {

ipc::Response error_response(std::string message) {
  return {ipc::Response::Error{std::move(message)}};
}

// The response is framed before the write starts, so it need not outlive the
// call.
Task<Result<void>> reply(ipc::Stream& stream, ipc::Response response) {
  auto writing = ipc::write_message(stream, response);
  co_return co_await std::move(writing);
}

Task<Result<void>> watch(ipc::Stream& stream, ipc::LineReader& reader, ServiceStatusReceiver status) {
  while (true) {
    auto writing = reply(stream, {ipc::Response::Status{status.borrow_and_update()}});
    auto written = co_await std::move(writing);
    CO_TRY(std::move(written));
    auto waiting = async::first_of(status.changed(), async::abortable(reader.read_line(1)));
    auto [changed, input] = co_await std::move(waiting);
    // Whatever the read brought (a byte, the peer's close, a failure) ends
    // the watch.
    if (input) co_return success();
    if (!*changed) co_return Error("The service status is no longer published");
  }
}

Task<Result<void>> audit_query(ipc::Stream& stream, api::Query query) {
  auto permit = audit_viewer_permits().try_acquire();
  if (!permit) {
    auto refusing = reply(stream, error_response(std::string(audit_viewer_busy_message())));
    co_return co_await std::move(refusing);
  }
  auto job = async::run_blocking([query = std::move(query), held = std::move(*permit)]() mutable {
    return audit_query_blocking(query, std::move(held));
  });
  std::optional<ipc::Response> response;
  try {
    response = co_await std::move(job);
  } catch (const boost::system::system_error&) {
    throw;  // the connection is being abandoned
  } catch (const std::exception&) {
    // The job ended without an answer; the connection closes without one too.
  }
  if (!response) co_return Error("The audit query ended without a result");
  auto answering = reply(stream, std::move(*response));
  co_return co_await std::move(answering);
}

Task<Result<void>> run_command(ipc::Stream& stream, ipc::Request request, ipc::PeerCredentials credentials,
                               CommandSender commands) {
  auto [reply_sender, reply_receiver] = async::make_oneshot<ipc::Response>();
  async::SendResult queued =
      commands.try_send(ServiceCommand{std::move(request), credentials, std::move(reply_sender)});
  if (queued != async::SendResult::sent) {
    Error refusal(queued == async::SendResult::full ? "The command queue is full" : "The command queue is closed");
    co_return Error("Service is busy", std::move(refusal));
  }
  auto response = co_await reply_receiver.receive();
  if (!response) co_return Error("The command was dropped without a reply");
  auto answering = reply(stream, std::move(*response));
  co_return co_await std::move(answering);
}

}  // namespace

Task<Result<void>> serve_connection(ipc::Stream& stream, ipc::PeerCredentials credentials, ServiceStatusReceiver status,
                                    CommandSender commands) {
  ipc::LineReader reader(stream);
  auto reading = async::with_timeout(request_deadline, ipc::read_request(reader));
  auto read = co_await std::move(reading);
  ipc::Request request = CO_TRY(std::move(read));

  Task<Result<void>> answer = [&] {
    if (std::holds_alternative<ipc::Request::Status>(request.kind)) {
      return reply(stream, {ipc::Response::Status{status.get()}});
    }
    if (std::holds_alternative<ipc::Request::Watch>(request.kind)) return watch(stream, reader, std::move(status));
    if (std::holds_alternative<ipc::Request::Diagnostics>(request.kind)) {
      return reply(stream, {ipc::Response::Diagnostics{diagnostics::snapshot()}});
    }
    if (auto* audit = std::get_if<ipc::Request::AuditQuery>(&request.kind)) {
      return audit_query(stream, std::move(audit->query));
    }
    return run_command(stream, std::move(request), credentials, std::move(commands));
  }();
  co_return co_await std::move(answer);
}

async::Semaphore& audit_viewer_permits() {
  static const std::shared_ptr<async::Semaphore> permits = async::Semaphore::create(1);
  return *permits;
}

std::string_view audit_viewer_busy_message() {
  return "Audit viewer is busy; try again";
}

ipc::Response audit_query_blocking(const api::Query& query, [[maybe_unused]] async::Semaphore::Permit permit) {
  auto dir = audit::default_dir();
  if (!dir) return error_response(dir.error().chain());
  auto page = audit::query(*dir, query);
  if (!page) return error_response(page.error().chain());
  return {ipc::Response::AuditPage{std::move(page).value()}};
}

}  // namespace zandro::daemon
