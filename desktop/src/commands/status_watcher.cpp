/*
 * Keeps the page informed of the local service's state by relaying a watch stream as events.
 * watch_status loops without end around relay_watch_stream, which handles one connection and
 * returns the reason it ended; that reason goes out as an unavailable status before the next try.
 * Statuses and failures both leave through emit_engine_status, so the page needs to listen to one
 * event only.
 */
#include "commands/status_watcher.h"

#include <boost/asio/steady_timer.hpp>

#include "async/runtime.h"
#include "commands/errors.h"
#include "commands/service_client.h"
#include "ipc/client.h"
#include "shell/application.h"

namespace zandro::service {

void emit_engine_status(const EventSink& sink, const api::ServiceStatus& status) {
  std::string payload;
  status.serialize(payload);
  try {
    sink(std::string(engine_status_event), std::move(payload));
  } catch (...) {
    // Nobody to tell: the page is the only listener, and it is what failed.
  }
}

Task<std::string> relay_watch_stream(EventSink sink) {
  // The socket path is determined anew for each connection, so a failure here is retried like any
  // other.
  Result<std::string> path = socket_path();
  if (!path) co_return errors::error_text(path.error());
  auto connecting = ipc::connect(std::move(path).value());
  Result<ipc::Stream> stream = co_await std::move(connecting);
  if (!stream) co_return errors::error_text(stream.error());
  auto writing = ipc::write_message(*stream, ipc::Request{ipc::Request::Watch{}});
  Result<void> written = co_await std::move(writing);
  if (!written) co_return errors::error_text(written.error());

  // No deadline: a quiet stream is a service with nothing new to say.
  ipc::LineReader reader(*stream);
  while (true) {
    auto reading = ipc::read_response(reader);
    Result<ipc::Response> reply = co_await std::move(reading);
    if (!reply) co_return errors::error_text(reply.error());
    // Only a status keeps the stream going. An error reply ends it with the service's own message,
    // and other replies end it with a fixed text.
    if (auto* s = std::get_if<ipc::Response::Status>(&reply->kind)) {
      emit_engine_status(sink, s->status);
      continue;
    }
    if (auto* e = std::get_if<ipc::Response::Error>(&reply->kind)) co_return e->message;
    co_return std::string("Unexpected service response");
  }
}

Task<void> watch_status(EventSink sink, std::chrono::steady_clock::duration retry_delay) {
  while (true) {
    // Each round gets its own copy of the sink, as the loop needs the original again.
    auto streaming = relay_watch_stream(sink);
    std::string failure = co_await std::move(streaming);
    emit_engine_status(sink, unavailable_status(std::move(failure)));
    // The pause follows every ended stream, including one that had worked for hours, so a service
    // that accepts and drops connections at once is not hammered.
    asio::steady_timer pause(co_await asio::this_coro::executor, retry_delay);
    co_await pause.async_wait(use_task);
  }
}

void start_status_watcher(shell::Application& application) {
  // The sink holds a handle, not the application: events sent after the shell's state has gone are
  // dropped.
  EventSink sink = [handle = application.handle()](std::string event, std::string payload) {
    handle.emit(std::move(event), std::move(payload));
  };
  (void)async::spawn(async::Runtime::current().worker_executor(), watch_status(std::move(sink)));
}

}  // namespace zandro::service
