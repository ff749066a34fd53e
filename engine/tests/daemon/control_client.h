#pragma once

// A control connection as a client makes it, with raw bytes on a blocking
// socket. Every wait has a limit; reaching it fails the test instead of
// hanging it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/messages.h"

namespace zandro::daemon {

using namespace std::chrono_literals;

class ControlClient {
 public:
  // Connects; the test fails when nobody listens at `socket_path`.
  explicit ControlClient(const std::string& socket_path);
  ControlClient(ControlClient&& other) noexcept;
  ControlClient& operator=(ControlClient&&) = delete;
  ~ControlClient();

  // A client that may find nobody listening yet.
  static std::optional<ControlClient> try_connect(const std::string& socket_path);

  void send(std::string_view bytes);
  void send(const ipc::Request& request);

  // The next line, line feed included; nothing when the service closes the
  // connection first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 20s);
  // The same, where nothing coming within `limit` is an answer too.
  std::optional<std::string> try_read_line(std::chrono::milliseconds limit);
  // The next line as a response; nothing when the connection ends first.
  std::optional<ipc::Response> read_response(std::chrono::milliseconds limit = 20s);
  // Everything the service still sends until it closes the connection.
  std::string read_until_closed(std::chrono::milliseconds limit = 20s);

  // One request and its response, for requests answered with one line.
  static std::optional<ipc::Response> exchange(const std::string& socket_path, const ipc::Request& request);

 private:
  explicit ControlClient(int fd) : fd_(fd) {}
  enum class Wait { fail_at_deadline, stop_at_deadline };
  // Appends what arrives before `deadline`; false at the end of the
  // connection or the deadline.
  bool receive(std::chrono::steady_clock::time_point deadline, Wait wait = Wait::fail_at_deadline);
  std::optional<std::string> next_line(std::chrono::milliseconds limit, Wait wait);

  int fd_ = -1;
  std::string pending_;
};

// The response's error message, or a description of what came instead.
std::string error_message(const std::optional<ipc::Response>& response);

}  // namespace zandro::daemon
