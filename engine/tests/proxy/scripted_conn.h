#pragma once

// A connection to the client whose answers are scripted: it records every
// datagram sent and answers each send, or each batch, as told (whole once the
// script runs out), and hands out the client's datagrams in the bursts given.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

#include "ice/ice_conn.h"

namespace zandro::proxy::testing {

enum class Answer { whole, short_by_one, error };

class ScriptedConn final : public ice::IceConn {
 public:
  explicit ScriptedConn(std::deque<Answer> script = {}) : script_(std::move(script)) {}

  Task<Result<size_t>> send(std::span<const uint8_t> datagram) override {
    sent.emplace_back(datagram.begin(), datagram.end());
    Answer answer = next_answer();
    if (answer == Answer::error) co_return refused();
    co_return answer == Answer::whole ? datagram.size() : datagram.size() - 1;
  }

  // A batch is sent whole or not at all; a short answer counts as refused.
  Task<Result<void>> send_batch(std::span<const std::span<const uint8_t>> datagrams) override {
    for (std::span<const uint8_t> datagram : datagrams) sent.emplace_back(datagram.begin(), datagram.end());
    batch_sizes.push_back(datagrams.size());
    if (next_answer() != Answer::whole) co_return refused();
    co_return success();
  }

  // The next scripted burst, cut to `max` (the rest stays for the next call).
  Task<Result<void>> recv_batch(std::vector<ice::Datagram>& out, size_t max) override {
    if (incoming.empty()) co_return Error("not scripted");
    std::vector<ice::Datagram>& burst = incoming.front();
    size_t count = std::min(max, burst.size());
    out.assign(burst.begin(), burst.begin() + static_cast<std::ptrdiff_t>(count));
    burst.erase(burst.begin(), burst.begin() + static_cast<std::ptrdiff_t>(count));
    if (burst.empty()) incoming.pop_front();
    co_return success();
  }

  std::optional<ice::Endpoint> remote_addr() const override { return std::nullopt; }
  Task<Result<void>> close() override { co_return success(); }

  std::vector<std::vector<uint8_t>> sent;           // every datagram, in order
  std::vector<size_t> batch_sizes;                  // datagrams per send_batch call
  std::deque<std::vector<ice::Datagram>> incoming;  // what recv_batch hands out

 private:
  static Error refused() { return Error("Connection refused by the scripted peer"); }

  Answer next_answer() {
    if (script_.empty()) return Answer::whole;
    Answer answer = script_.front();
    script_.pop_front();
    return answer;
  }

  std::deque<Answer> script_;
};

}  // namespace zandro::proxy::testing
