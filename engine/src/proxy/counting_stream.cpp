/*
 * Wraps one socket's reads and writes so that the bytes moved are added to the flow's counters and
 * refresh its activity time. The free functions turn socket errors into Result values, and
 * async::abortable wraps each of those waits so that cancellation surfaces as an exception. The
 * socket and the activity record are held by reference and must outlive the stream.
 */
#include "proxy/counting_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <tuple>

#include "async/first_of.h"

namespace zandro::proxy {

namespace {

constexpr auto use_tuple = asio::as_tuple(use_task);

Task<Result<size_t>> read_on(CountingStream::Socket& socket, std::span<uint8_t> buffer) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return to_error(ec);
  co_return n;
}

Task<Result<void>> wait_on(CountingStream::Socket& socket) {
  auto [ec] = co_await socket.async_wait(CountingStream::Socket::wait_read, use_tuple);
  if (ec) co_return to_error(ec);
  co_return success();
}

Task<Result<size_t>> write_on(CountingStream::Socket& socket, std::span<const uint8_t> data) {
  auto [ec, n] = co_await socket.async_write_some(asio::buffer(data.data(), data.size()), use_tuple);
  if (ec) co_return to_error(ec);
  co_return n;
}

}  // namespace

Task<Result<size_t>> CountingStream::read_some(std::span<uint8_t> buffer) {
  auto reading = async::abortable(read_on(socket_, buffer));
  Result<size_t> n = co_await std::move(reading);
  // The end of the stream arrives as 0 bytes and does not count as activity.
  if (n.ok() && *n > 0) {
    counters_->bytes_received.fetch_add(*n, std::memory_order_relaxed);
    activity_.touch();
  }
  co_return n;
}

bool CountingStream::readable() const {
  error_code ec;
  // A failed query counts as readable, so that an error is not mistaken for a quiet socket.
  return socket_.available(ec) > 0 || ec;
}

Task<Result<void>> CountingStream::wait_readable() {
  return async::abortable(wait_on(socket_));
}

Task<Result<void>> CountingStream::write_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    auto writing = async::abortable(write_on(socket_, data));
    Result<size_t> n = co_await std::move(writing);
    if (!n) co_return std::move(n).error();
    if (*n > 0) {
      counters_->bytes_sent.fetch_add(*n, std::memory_order_relaxed);
      activity_.touch();
    }
    // A write may be partial: when 600 of 1000 bytes are taken, the next round offers the last
    // 400.
    data = data.subspan(*n);
  }
  co_return success();
}

Result<void> CountingStream::shutdown_write() {
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) return to_error(ec);
  return success();
}

}  // namespace zandro::proxy
