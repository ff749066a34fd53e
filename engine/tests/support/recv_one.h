#pragma once

// One datagram at a time from an ICE connection, as tests and lab programs
// read them; the engine itself takes bursts (IceConn::recv_batch).

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "async/asio.h"
#include "base/result.h"
#include "ice/ice_conn.h"

namespace zandro::test_support {

// The next datagram, cut to the buffer's size as a datagram socket would; its
// length after cutting. The connection and the buffer must outlive the wait.
inline Task<Result<size_t>> recv_one(ice::IceConn& conn, std::span<uint8_t> buffer) {
  std::vector<ice::Datagram> received;
  auto receiving = conn.recv_batch(received, 1);
  Result<void> done = co_await std::move(receiving);
  if (!done) co_return std::move(done).error();
  const ice::Datagram& datagram = received.front();
  size_t length = std::min(datagram.size(), buffer.size());
  std::copy_n(datagram.begin(), length, buffer.begin());
  co_return length;
}

}  // namespace zandro::test_support
