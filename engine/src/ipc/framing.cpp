#include "ipc/framing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>

#include "async/timeout.h"

namespace zandro::ipc {

Task<Result<std::string>> LineReader::read_line(size_t limit) {
  std::string line;
  while (line.size() < limit) {
    if (start_ == end_) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), asio::as_tuple(use_task));
      if (ec == asio::error::eof) break;
      if (ec) co_return to_error(ec);
      start_ = 0;
      end_ = n;
    }
    const char* begin = buffer_ + start_;
    size_t available = std::min(end_ - start_, limit - line.size());
    const void* newline = std::memchr(begin, '\n', available);
    size_t take = newline ? static_cast<const char*>(newline) - begin + 1 : available;
    line.append(begin, take);
    start_ += take;
    if (newline) break;
  }
  co_return line;
}

namespace {

template <class Message>
std::string frame_of(const Message& message) {
  std::string frame;
  frame.reserve(128);
  message.serialize(frame);
  frame += '\n';
  return frame;
}

Task<Result<void>> write_all(Stream& stream, std::string frame) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame), asio::as_tuple(use_task));
  if (ec) co_return to_error(ec);
  co_return success();
}

// Takes the frame by value: the message it came from may be a temporary.
Task<Result<void>> write_frame(Stream& stream, std::string frame) {
  if (frame.size() > max_frame) co_return Error("Oversized IPC message");
  auto writing = write_all(stream, std::move(frame));
  co_return co_await async::with_timeout(std::chrono::seconds(5), std::move(writing));
}

template <class Message>
Task<Result<Message>> read_frame(LineReader& reader) {
  auto read = co_await reader.read_line(max_frame + 1);
  std::string line = CO_TRY(std::move(read));
  if (line.empty() || line.size() > max_frame || line.back() != '\n') {
    co_return Error("Missing or oversized IPC message");
  }
  auto message = Message::parse(line);
  if (!message) co_return Error("Invalid IPC message", std::move(message).error());
  co_return std::move(message).value();
}

}  // namespace

Task<Result<void>> write_message(Stream& stream, const Request& message) {
  return write_frame(stream, frame_of(message));
}

Task<Result<void>> write_message(Stream& stream, const Response& message) {
  return write_frame(stream, frame_of(message));
}

Task<Result<Request>> read_request(LineReader& reader) {
  return read_frame<Request>(reader);
}
Task<Result<Response>> read_response(LineReader& reader) {
  return read_frame<Response>(reader);
}

}  // namespace zandro::ipc
