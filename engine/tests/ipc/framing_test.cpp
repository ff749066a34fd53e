#include "ipc/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "async/runtime.h"

namespace zandro::ipc {
namespace {

class Framing : public ::testing::Test {
 protected:
  Framing() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.assign(asio::local::stream_protocol(), fds[0]);
    b.assign(asio::local::stream_protocol(), fds[1]);
  }

  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  void send_raw(const std::string& bytes) { asio::write(a, asio::buffer(bytes)); }

  async::Runtime runtime;
  Stream a{runtime.main_executor()};
  Stream b{runtime.main_executor()};
};

// An error response whose JSON text is exactly `json_size` bytes.
Response error_of_json_size(size_t json_size) {
  const size_t overhead = std::string(R"({"type":"error","message":""})").size();
  return Response{Response::Error{std::string(json_size - overhead, 'x')}};
}

TEST_F(Framing, LargestFrameRoundTripsAndOneByteMoreIsRefused) {
  auto largest = error_of_json_size(max_frame - 1);
  EXPECT_TRUE(run(write_message(a, largest)).ok());
  LineReader reader(b);
  auto read = run(read_response(reader));
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(std::get<Response::Error>(read->kind).message, std::get<Response::Error>(largest.kind).message);

  auto oversized = run(write_message(a, error_of_json_size(max_frame)));
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().message(), "Oversized IPC message");
  // Nothing was written: the next frame is the next thing the reader sees.
  EXPECT_TRUE(run(write_message(a, Response{Response::Accepted{}})).ok());
  EXPECT_EQ(run(read_response(reader))->tag(), "accepted");
}

TEST_F(Framing, ReadRefusesMissingAndOversizedLines) {
  send_raw(std::string(max_frame, 'x'));  // 16,384 bytes, no line feed yet
  send_raw("y\n");
  LineReader reader(b);
  auto r = run(read_request(reader));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Missing or oversized IPC message");
}

TEST_F(Framing, EndOfInputCases) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Missing or oversized IPC message"},
      {"{\"command\":\"status\"}", "Missing or oversized IPC message"},
      {"\n", "Invalid IPC message: EOF while parsing a value at line 2 column 0"},
      {"{\"command\":\"nope\"}\n",
       "Invalid IPC message: unknown variant `nope`, expected one of `status`, `watch`, "
       "`diagnostics`, `auditQuery`, `connect`, `connectSplit`, `connectApps`, "
       "`prepareApp`, `disconnect` at line 1 column 17"},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Stream w(runtime.main_executor()), r(runtime.main_executor());
    w.assign(asio::local::stream_protocol(), fds[0]);
    r.assign(asio::local::stream_protocol(), fds[1]);
    asio::write(w, asio::buffer(c.bytes));
    w.close();
    LineReader reader(r);
    auto read = run(read_request(reader));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().chain(), c.expected);
  }
}

TEST_F(Framing, TwoFramesInOneReadAreBothKept) {
  send_raw("{\"command\":\"status\"}\n{\"command\":\"watch\",\"x\":1}\r\n");
  LineReader reader(b);
  EXPECT_EQ(run(read_request(reader))->tag(), "status");
  a.close();  // the second frame must come from the buffer, not the socket
  EXPECT_EQ(run(read_request(reader))->tag(), "watch");
  EXPECT_EQ(run(read_request(reader)).error().message(), "Missing or oversized IPC message");
}

TEST_F(Framing, WriteToAClosedPeerFails) {
  b.close();
  auto r = run(write_message(a, Response{Response::Accepted{}}));
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace zandro::ipc
