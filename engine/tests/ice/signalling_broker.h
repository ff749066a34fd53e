#pragma once

// A broker for both sides of one negotiation: it relays the candidate lines
// each side posts to the other side's fetches (each fetch returns the lines
// posted since the previous one) and names no STUN or TURN server unless told.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/fake_broker.h"

namespace zandro::ice {

class SignallingBroker {
 public:
  explicit SignallingBroker(
      const std::string& agent_config = R"({"stun_server":{"host":"","port":0},"turn_server":{"host":"","port":0}})");

  std::string url() const { return broker_.url(); }
  // The lines posted so far under the role letter `side`, in order.
  std::vector<std::string> posted(char side) const;

 private:
  std::string accept_post(char side, std::string_view body);
  std::string answer_fetch(char side);

  testutil::FakeBroker broker_;
  mutable std::mutex mutex_;
  std::map<char, std::vector<std::string>> posted_;
  std::map<char, size_t> fetched_;
};

}  // namespace zandro::ice
