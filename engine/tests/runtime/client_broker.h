#pragma once

// A broker stand-in for the client's side: agents without STUN or TURN
// servers, exit peers named in a scripted order (always without ICE
// credentials, so that an attempt that gets as far as ICE fails there at
// once), then the refusal for want of peers.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/fake_broker.h"
#include "json/write.h"
#include "runtime/exit_peer_fixture.h"

namespace zandro::runtime::testing {

// An exit peer the broker offers, without ICE credentials.
inline std::string server_reply(const std::string& ip) {
  std::string body = R"({"server":{"local_description":"","uuid":"u-1","ip":)";
  json::write_string(body, ip);
  return http_reply("200 OK", body + "}}");
}

// Answers the peer requests in order with the scripted replies, then with the
// broker's refusal for want of peers.
class ClientBroker {
 public:
  // With `hold_connect`, the broker never answers the call that hands a
  // peer the client's description.
  explicit ClientBroker(std::vector<std::string> peer_replies,
                        std::string agent_config = http_reply("200 OK", no_ice_servers), bool hold_connect = false)
      : replies_(std::move(peer_replies)) {
    broker_.script("/s/agent_config", std::move(agent_config));
    broker_.respond("/c/connect/init", [this](std::string_view body) {
      std::lock_guard lock(mutex_);
      init_bodies_.emplace_back(body);
      if (init_bodies_.size() <= replies_.size()) return replies_[init_bodies_.size() - 1];
      return http_reply("400 Bad Request", R"({"msg":"No server available for country_code DE."})");
    });
    if (hold_connect) {
      broker_.script("/c/connect", "", true);
      return;
    }
    broker_.respond("/c/connect", [this](std::string_view body) {
      std::lock_guard lock(mutex_);
      connect_bodies_.emplace_back(body);
      return http_reply("200 OK");
    });
  }

  api::Api api() const { return api::Api::create(broker_.url()).value(); }
  std::string url() const { return broker_.url(); }

  std::vector<std::string> init_bodies() const {
    std::lock_guard lock(mutex_);
    return init_bodies_;
  }
  std::vector<std::string> connect_bodies() const {
    std::lock_guard lock(mutex_);
    return connect_bodies_;
  }
  size_t agents() const {
    size_t n = 0;
    for (const std::string& target : broker_.targets()) n += target == "/s/agent_config";
    return n;
  }
  bool handing_over() const {
    for (const std::string& target : broker_.targets()) {
      if (target == "/c/connect") return true;
    }
    return false;
  }
  // Waits up to ten seconds for the client to give up the held call.
  bool held_call_released() const { return broker_.wait_for_released(1); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> replies_;
  std::vector<std::string> init_bodies_;
  std::vector<std::string> connect_bodies_;
  // Last, so that its thread stops before the replies it reads go.
  testutil::FakeBroker broker_;
};

}  // namespace zandro::runtime::testing
