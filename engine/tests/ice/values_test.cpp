#include <gtest/gtest.h>
#include <nice/agent.h>

#include "ice/candidate_addresses.h"
#include "ice/candidate_kind.h"
#include "ice/connection_state.h"

namespace zandro::ice {
namespace {

TEST(ConnectionState, LibniceStatesMapOntoSessionStates) {
  struct Case {
    unsigned nice;
    IceState state;
    std::string_view name;
    bool ends;
  };
  const Case cases[] = {
      {NICE_COMPONENT_STATE_DISCONNECTED, IceState::New, "New", false},
      {NICE_COMPONENT_STATE_GATHERING, IceState::New, "New", false},
      {NICE_COMPONENT_STATE_CONNECTING, IceState::Checking, "Checking", false},
      {NICE_COMPONENT_STATE_CONNECTED, IceState::Connected, "Connected", false},
      {NICE_COMPONENT_STATE_READY, IceState::Completed, "Completed", false},
      {NICE_COMPONENT_STATE_FAILED, IceState::Failed, "Failed", true},
      {NICE_COMPONENT_STATE_LAST, IceState::Unspecified, "Unspecified", false},
  };
  for (const Case& c : cases) {
    IceState state = state_from_nice(c.nice);
    EXPECT_EQ(state, c.state) << c.nice;
    EXPECT_EQ(name(state), c.name);
    EXPECT_EQ(ends_connection(state), c.ends) << c.name;
  }
  // Ours alone: libnice has no state for either.
  EXPECT_TRUE(ends_connection(IceState::Closed));
  EXPECT_FALSE(ends_connection(IceState::Disconnected));
}

TEST(CandidateKinds, NamesForLogFields) {
  struct Case {
    unsigned nice;
    std::string_view sdp;
    std::string optional;
  };
  const Case cases[] = {
      {NICE_CANDIDATE_TYPE_HOST, "host", "Some(Host)"},
      {NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE, "srflx", "Some(ServerReflexive)"},
      {NICE_CANDIDATE_TYPE_PEER_REFLEXIVE, "prflx", "Some(PeerReflexive)"},
      {NICE_CANDIDATE_TYPE_RELAYED, "relay", "Some(Relay)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optional_name(kind_from_nice(c.nice)), c.optional);
    EXPECT_EQ(kind_from_sdp_type(c.sdp), kind_from_nice(c.nice)) << c.sdp;
  }
  EXPECT_EQ(optional_name(std::nullopt), "None");
  EXPECT_EQ(kind_from_sdp_type("HOST"), CandidateKind::Unspecified);
}

TEST(CandidateAddressFilter, OnlyTheTunnelNetworkIsRefused) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {"10.155.7.9", false},    {"10.155.0.0", false},       {"10.155.255.255", false}, {"10.156.0.1", true},
      {"10.154.255.255", true}, {"11.155.0.1", true},        {"192.168.1.2", true},     {"::1", true},
      {"fe80::1", true},        {"::ffff:10.155.7.9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accept_candidate_ip(boost::asio::ip::make_address(c.address)), c.accepted) << c.address;
  }
}

}  // namespace
}  // namespace zandro::ice
