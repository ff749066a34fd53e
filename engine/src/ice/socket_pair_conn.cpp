#include "ice/socket_pair_conn.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <tuple>
#include <vector>

namespace zandro::ice {

namespace {

constexpr auto use_tuple = asio::as_tuple(use_task);
using Outcome = std::tuple<error_code, size_t>;
using Socket = boost::asio::local::datagram_protocol::socket;
// Larger than any IPv4 packet, so that no datagram of a burst is cut.
constexpr size_t largest_datagram = 65536;

// These run on the connection's strand. They return plain values, which
// co_spawn can default when a task ends early.

Task<Outcome> send_on(Socket& socket, std::span<const uint8_t> datagram) {
  co_return co_await socket.async_send(asio::buffer(datagram.data(), datagram.size()), use_tuple);
}

// Owns what it receives, so that a caller that stops waiting leaves it
// nothing to write to.
Task<std::tuple<error_code, std::vector<Datagram>>> recv_some_on(Socket& socket, size_t max) {
  std::vector<uint8_t> buffer(largest_datagram);
  std::vector<Datagram> received;
  auto [ec, n] = co_await socket.async_receive(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  if (ec) co_return std::tuple(ec, std::move(received));
  received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  while (received.size() < max) {
    // An error here is the socket's next one: the next wait reports it.
    ssize_t more = ::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (more < 0) break;
    received.emplace_back(buffer.begin(), buffer.begin() + more);
  }
  co_return std::tuple(error_code{}, std::move(received));
}

Task<error_code> close_on(Socket& socket) {
  error_code ec;
  socket.close(ec);
  co_return ec;
}

}  // namespace

SocketPairConn::SocketPairConn(const Executor& executor, const Endpoint& remote)
    : strand_(asio::make_strand(executor)), socket_(strand_), remote_(remote) {}

Result<std::pair<std::shared_ptr<IceConn>, std::shared_ptr<IceConn>>> SocketPairConn::make_pair(
    const Executor& executor, const Endpoint& first, const Endpoint& second) {
  std::shared_ptr<SocketPairConn> a(new SocketPairConn(executor, second));
  std::shared_ptr<SocketPairConn> b(new SocketPairConn(executor, first));
  error_code ec;
  boost::asio::local::connect_pair(a->socket_, b->socket_, ec);
  if (ec) return to_error(ec);
  return std::make_pair(std::shared_ptr<IceConn>(a), std::shared_ptr<IceConn>(b));
}

// Each operation is started on the strand and awaited from the caller's own.

Task<Result<size_t>> SocketPairConn::send(std::span<const uint8_t> datagram) {
  auto sending = asio::co_spawn(strand_, send_on(socket_, datagram), use_task);
  auto [ec, n] = co_await std::move(sending);
  if (ec) co_return to_error(ec);
  co_return n;
}

Task<Result<void>> SocketPairConn::send_batch(std::span<const std::span<const uint8_t>> datagrams) {
  for (std::span<const uint8_t> datagram : datagrams) {
    Result<size_t> sent = co_await send(datagram);
    if (!sent) co_return std::move(sent).error();
  }
  co_return success();
}

Task<Result<void>> SocketPairConn::recv_batch(std::vector<Datagram>& out, size_t max) {
  auto receiving = asio::co_spawn(strand_, recv_some_on(socket_, max), use_task);
  auto [ec, received] = co_await std::move(receiving);
  if (ec) co_return to_error(ec);
  out = std::move(received);
  co_return success();
}

Task<Result<void>> SocketPairConn::close() {
  auto closing = asio::co_spawn(strand_, close_on(socket_), use_task);
  error_code ec = co_await std::move(closing);
  if (ec) co_return to_error(ec);
  co_return success();
}

}  // namespace zandro::ice
