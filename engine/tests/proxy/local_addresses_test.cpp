// The exit host's own networks: lookup, the kernel's local table, and
// following its changes.

#include "proxy/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <boost/asio/prefer.hpp>
#include <chrono>

#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "client_packet.h"
#include "support/network_namespace.h"

namespace zandro::proxy {
namespace {

using namespace std::chrono_literals;
using testing::ipv4;

// Checks a set of IPv4 networks first as a plain lookup, then as a live copy of the kernel's local
// routing table. The lookup test needs no system state. The host test compares an opened set with
// the addresses that getifaddrs reports. The last test runs follow_changes in the background,
// edits addresses and routes with shell commands, and polls the same shared set until each edit
// shows. Since updates arrive asynchronously, it waits for one change before it makes the next.
TEST(LocalNetworks, ContainsExactlyTheNetworksGiven) {
  // Unsorted, nested, duplicated, and one with host bits set.
  const LocalNetworks networks({
      {ipv4(192, 0, 2, 7), 32},
      {ipv4(10, 1, 2, 0), 24},
      {ipv4(10, 1, 0, 0), 16},
      {ipv4(198, 51, 100, 77), 24},
      {ipv4(192, 0, 2, 7), 32},
      {ipv4(10, 1, 200, 0), 24},
  });
  struct Case {
    uint32_t address;
    bool contained;
  };
  const Case cases[] = {
      {ipv4(0, 0, 0, 0), false},       {ipv4(10, 0, 255, 255), false},  {ipv4(10, 1, 0, 0), true},
      {ipv4(10, 1, 2, 9), true},       {ipv4(10, 1, 3, 0), true},       {ipv4(10, 1, 255, 255), true},
      {ipv4(10, 2, 0, 0), false},      {ipv4(192, 0, 2, 6), false},     {ipv4(192, 0, 2, 7), true},
      {ipv4(192, 0, 2, 8), false},     {ipv4(198, 51, 99, 255), false}, {ipv4(198, 51, 100, 0), true},
      {ipv4(198, 51, 100, 255), true}, {ipv4(198, 51, 101, 0), false},  {ipv4(255, 255, 255, 255), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(networks.contains(c.address), c.contained) << std::hex << c.address;
  }

  EXPECT_FALSE(LocalNetworks({}).contains(ipv4(127, 0, 0, 1)));
  // A prefix of 0 covers every address. It needs care because shifting a 32-bit value by 32 is
  // undefined in C++.
  EXPECT_TRUE(LocalNetworks({{ipv4(1, 2, 3, 4), 0}}).contains(ipv4(255, 255, 255, 255)));
}

std::vector<uint32_t> interface_addresses() {
  std::vector<uint32_t> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the null check must come before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    found.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return found;
}

TEST(LocalAddresses, TheHostsLocalTable) {
  auto local = LocalAddresses::open();
  ASSERT_TRUE(local.ok()) << local.error().chain();
  EXPECT_TRUE((*local)->contains(ipv4(127, 0, 0, 1)));
  // Loopback is a local route as a whole, not only its one address.
  EXPECT_TRUE((*local)->contains(ipv4(127, 1, 2, 3)));
  auto addresses = interface_addresses();
  // An empty list, which a failed getifaddrs also gives, would let the loop below pass without
  // checking anything.
  EXPECT_FALSE(addresses.empty());
  for (uint32_t address : addresses) EXPECT_TRUE((*local)->contains(address)) << std::hex << address;
}

// Waits until the set says `contained` for `address`; the deadline only
// keeps a broken build from hanging.
Task<Result<void>> wait_until(std::shared_ptr<LocalAddresses> local, uint32_t address, bool contained) {
  // The lambda captures nothing: a coroutine's frame keeps its parameters, while captures would
  // stay behind in the closure object.
  auto waiting = [](std::shared_ptr<LocalAddresses> local, uint32_t address, bool contained) -> Task<Result<void>> {
    while (local->contains(address) != contained) co_await async::sleep_for(5ms);
    co_return success();
  };
  auto watched = waiting(std::move(local), address, contained);
  co_return co_await async::with_timeout(20s, std::move(watched));
}

TEST(LocalAddresses, FollowsAddressesAndLocalRoutesUntilCancelled) {
  if (!zandro::testing::NetworkNamespace::available()) GTEST_SKIP() << "needs root for a network namespace";
  zandro::testing::NetworkNamespace ns;
  // On Linux a new thread inherits the network namespace of the thread that starts it, so the
  // runtime is made after the namespace.
  async::Runtime runtime;
  auto opened = LocalAddresses::open();
  ASSERT_TRUE(opened.ok()) << opened.error().chain();
  std::shared_ptr<LocalAddresses> local = *opened;
  const uint32_t added = ipv4(198, 51, 100, 7);
  const uint32_t anyip = ipv4(203, 0, 113, 130);
  ASSERT_FALSE(local->contains(added));

  async::CancellationToken cancel;
  auto following = async::spawn(local->follow_changes(cancel));
  using zandro::testing::NetworkNamespace;
  NetworkNamespace::shell("ip addr add 198.51.100.7/24 dev lo");
  EXPECT_TRUE(runtime.block_on(wait_until(local, added, true)).ok()) << "address added";
  // A local route of a whole range (AnyIP) makes every address in it local.
  NetworkNamespace::shell("ip route add local 203.0.113.128/25 dev lo");
  EXPECT_TRUE(runtime.block_on(wait_until(local, anyip, true)).ok()) << "local route added";
  NetworkNamespace::shell("ip addr del 198.51.100.7/24 dev lo && ip route del local 203.0.113.128/25 dev lo");
  EXPECT_TRUE(runtime.block_on(wait_until(local, added, false)).ok()) << "address removed";
  EXPECT_TRUE(runtime.block_on(wait_until(local, anyip, false)).ok()) << "local route removed";

  cancel.cancel();
  // The deadline turns a follower that ignores the cancellation into a failure instead of a hang.
  auto joined = runtime.block_on(async::with_timeout(20s, following.join()));
  EXPECT_TRUE(joined.ok()) << joined.error().chain();
}

}  // namespace
}  // namespace zandro::proxy
