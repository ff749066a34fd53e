#pragma once

// A stand-in for the local service on a Unix socket: it takes connections one
// at a time on a thread of its own, records each request line, and answers
// with the scripted reply, or holds the connection open and never answers.

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/messages.h"

namespace zandro::testutil {

class FakeService {
 public:
  // Without a reply the service never answers.
  FakeService(std::string socket_path, std::optional<ipc::Response> reply);
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService();

  // The request lines received so far, line feeds included.
  std::vector<std::string> requests() const;

 private:
  void serve();
  // One request line from `connection`; false when the service is stopping.
  bool read_request(int connection);

  std::string path_;
  std::optional<std::string> reply_line_;
  int listener_ = -1;
  int stop_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> unanswered_;
  std::thread thread_;
};

}  // namespace zandro::testutil
