#pragma once

// One packet at a time from a stack's output, as tests and lab programs read
// them; the relay itself takes bursts (StackOutput::next_batch).

#include <cstdint>
#include <optional>
#include <vector>

#include "async/asio.h"
#include "netstack/stack.h"

namespace zandro::test_support {

// The next whole IPv4 packet toward the client; nothing once the stack is gone
// and every packet has been taken. The output must outlive the wait.
inline Task<std::optional<std::vector<uint8_t>>> next_packet(netstack::StackOutput& output) {
  std::vector<std::vector<uint8_t>> taken;
  auto taking = output.next_batch(taken, 1);
  bool any = co_await std::move(taking);
  if (!any) co_return std::nullopt;
  co_return std::move(taken.front());
}

}  // namespace zandro::test_support
