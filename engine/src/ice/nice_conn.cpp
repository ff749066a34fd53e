#include "ice/nice_conn.h"

#include <chrono>

#include "async/timeout.h"

namespace zandro::ice {

namespace {

// libnice offers no notice when a full UDP send buffer drains again, so a
// blocked send looks again after this pause.
constexpr auto send_retry_pause = std::chrono::microseconds(500);

Error closed_error() {
  return Error("ICE connection closed");
}

}  // namespace

Task<Result<size_t>> NiceConn::send(std::span<const uint8_t> datagram) {
  const std::span<const uint8_t> one[] = {datagram};
  Result<void> sent = co_await send_batch(one);
  if (!sent) co_return std::move(sent).error();
  co_return datagram.size();
}

Task<Result<void>> NiceConn::send_batch(std::span<const std::span<const uint8_t>> datagrams) {
  size_t done = 0;
  while (done < datagrams.size()) {
    if (closed_.load()) co_return closed_error();
    Result<size_t> taken = agent_->send_nonblocking(datagrams.subspan(done));
    if (!taken) co_return std::move(taken).error();
    if (*taken == 0) {
      co_await async::sleep_for(send_retry_pause);
      continue;
    }
    done += *taken;
  }
  co_return success();
}

Task<Result<void>> NiceConn::recv_batch(std::vector<Datagram>& out, size_t max) {
  auto receiving = agent_->receive_some(out, max);
  bool received = co_await std::move(receiving);
  if (!received) co_return closed_error();
  co_return success();
}

std::optional<Endpoint> NiceConn::remote_addr() const {
  return agent_->selected_remote();
}

Task<Result<void>> NiceConn::close() {
  if (!closed_.exchange(true)) agent_->stop_receiving();
  co_return success();
}

}  // namespace zandro::ice
