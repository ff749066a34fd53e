#pragma once

// Line framing of control messages: one JSON object and a line feed, at most
// 16,384 bytes per frame, nothing else on the connection.

#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <string>

#include "async/asio.h"
#include "base/result.h"
#include "ipc/messages.h"

namespace zandro::ipc {

using Stream = asio::local::stream_protocol::socket;

inline constexpr size_t max_frame = 16384;

// A buffered reader over one connection. Bytes after a line stay buffered for
// the next read on the same reader.
class LineReader {
 public:
  static constexpr size_t buffer_size = 8192;

  explicit LineReader(Stream& stream) : stream_(stream) {}
  Stream& stream() { return stream_; }

  // Up to and including the first line feed, at most `limit` bytes, fewer at
  // the end of input.
  Task<Result<std::string>> read_line(size_t limit);

 private:
  Stream& stream_;
  char buffer_[buffer_size];
  size_t start_ = 0;
  size_t end_ = 0;
};

// Writes one message as one frame within 5 seconds.
Task<Result<void>> write_message(Stream& stream, const Request& message);
Task<Result<void>> write_message(Stream& stream, const Response& message);

// Reads one frame and decodes it as a Request or a Response. No deadline.
Task<Result<Request>> read_request(LineReader& reader);
Task<Result<Response>> read_response(LineReader& reader);

}  // namespace zandro::ipc
