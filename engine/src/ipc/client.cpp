#include "ipc/client.h"

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include "base/utf8.h"
#include "ipc/unix/control_socket.h"

namespace zandro::ipc {

Task<Result<Stream>> connect(std::string path) {
  auto stream = co_await connect_control_socket(path);
  if (!stream) co_return Error("Cannot reach the Zandro service at " + replace_invalid_utf8(path), stream.error());
  co_return std::move(stream).value();
}

namespace {

Task<Result<Response>> exchange(std::string path, Request request) {
  auto connected = co_await connect(path);
  Stream stream = CO_TRY(std::move(connected));
  auto written = co_await write_message(stream, request);
  CO_TRY(std::move(written));
  LineReader reader(stream);
  auto read = co_await read_response(reader);
  Response response = CO_TRY(std::move(read));
  error_code ignored;
  stream.close(ignored);
  if (auto* e = std::get_if<Response::Error>(&response.kind)) co_return Error(e->message);
  co_return response;
}

}  // namespace

Task<Result<Response>> request(std::string path, Request request) {
  return request_within(std::chrono::seconds(30), std::move(path), std::move(request));
}

Task<Result<Response>> request_within(std::chrono::steady_clock::duration limit, std::string path, Request request) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  auto exchanging = exchange(std::move(path), std::move(request));
  auto expiry = deadline.async_wait(use_task);
  auto outcome = co_await (std::move(exchanging) || std::move(expiry));
  if (outcome.index() == 1) co_return Error("Zandro service did not respond in time");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace zandro::ipc
