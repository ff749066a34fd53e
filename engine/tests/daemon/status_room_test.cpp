#include "daemon/status_room.h"

#include <gtest/gtest.h>

#include <limits>

#include "daemon/long_routing.h"
#include "ipc/framing.h"

namespace zandro::daemon {
namespace {

size_t frame_size(const auto& message) {
  std::string frame;
  message.serialize(frame);
  return frame.size() + 1;
}

// A side as its session can leave it at its widest: a failure quoting a
// hostile broker's 100 KiB reply of characters that JSON escapes at six
// bytes each, every count at its limit.
api::Status failed_side(api::Mode mode, const std::string& broker_url) {
  api::Status s;
  s.phase = api::phase::connecting;
  Error hostile("Request to " + broker_url + " failed", Error(std::string(100 << 10, '\x1b')));
  s.message = api::status_message(hostile);
  s.mode = mode;
  s.localIp = "10.155.255.254";
  s.peer = "203.0.113.255:65535";
  s.peers = s.bytesSent = s.bytesReceived = s.connectionAttempt = s.connectionAttemptLimit =
      std::numeric_limits<uint64_t>::max();
  return s;
}

TEST(StatusRoom, TheEdgeLiesBetweenAReplyThatFitsAndARequestThatStillArrives) {
  size_t edge = first_padded_list_without_room();
  ASSERT_GT(edge, 1u);
  ASSERT_LE(edge, api::max_cidrs) << "the padded entries never reach the edge";

  api::EngineConfig below = padded_split_config(edge - 1);
  ASSERT_TRUE(below.validate().ok());
  api::Status vpn = failed_side(api::Mode::client, below.apiUrl);
  vpn.routing = below.routing;
  ipc::Response reply{ipc::Response::Status{{failed_side(api::Mode::server, below.apiUrl), std::move(vpn)}}};
  EXPECT_LE(frame_size(reply), ipc::max_frame);

  // Refused by the service, not lost to the frame limit on the way in.
  api::EngineConfig at = padded_split_config(edge);
  ASSERT_TRUE(at.validate().ok());
  EXPECT_LE(frame_size(ipc::Request{ipc::Request::ConnectSplit{at}}), ipc::max_frame);
  auto refused = check_status_room(at);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().chain(), routing_too_long_message);
}

TEST(StatusRoom, OnlyListsBeyondWhatAFrameCarriesAreRefused) {
  size_t edge = first_padded_list_without_room();
  api::EngineConfig widest_plain = test_support::client_config(api::RoutingMode::exclude);
  widest_plain.routing.cidrs.assign(api::max_cidrs, "255.255.255.255/32");
  api::EngineConfig longer_url = padded_split_config(edge - 1);
  longer_url.apiUrl += "/" + std::string(200, 'p');

  const struct {
    const char* what;
    api::EngineConfig config;
    bool fits;
  } cases[] = {
      {"the most plain entries allowed, each at its longest", widest_plain, true},
      {"one padded entry short of the edge", padded_split_config(edge - 1), true},
      {"the edge", padded_split_config(edge), false},
      // The messages that name it are bounded like any other.
      {"a longer broker URL", longer_url, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_status_room(c.config).ok(), c.fits) << largest_status_frame(c.config);
  }
}

}  // namespace
}  // namespace zandro::daemon
