// The TUN interface against the kernel, in a private network namespace;
// needs root.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "packet/checksum.h"
#include "support/network_namespace.h"
#include "tunnel/privileges.h"
#include "tunnel/tun_device.h"

namespace zandro::tunnel {
namespace {

using zandro::testing::NetworkNamespace;

constexpr const char* create_failed =
    "Cannot create TUN interface; the engine needs administrator / CAP_NET_ADMIN privileges";

std::string dotted(uint32_t host_order) {
  in_addr address{htonl(host_order)};
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

class TunInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root for network namespaces";
    ns.emplace();
    runtime.emplace();
  }

  static bool any_tunnel_interface() {
    return NetworkNamespace::shell("ip -o link show").find("zandro") != std::string::npos;
  }

  std::optional<NetworkNamespace> ns;
  std::optional<async::Runtime> runtime;
};

TEST_F(TunInNamespace, InterfacesTakeTheNextNameTheirAddressThePeerAndTheMtu) {
  struct Made {
    uint16_t mtu;
    std::string name;
  };
  const Made made[] = {{576, "zandro0"}, {1400, "zandro1"}};
  std::vector<CreatedTun> tuns;
  for (const auto& m : made) {
    auto created = create_tun(m.mtu);
    ASSERT_TRUE(created.ok()) << created.error().chain();
    auto name = created->device.name();
    ASSERT_TRUE(name.ok()) << name.error().chain();
    EXPECT_EQ(*name, m.name);
    auto index = created->device.index();
    ASSERT_TRUE(index.ok()) << index.error().chain();
    EXPECT_EQ(*index, ::if_nametoindex(m.name.c_str()));

    std::string link = NetworkNamespace::shell("ip -o link show dev " + m.name);
    EXPECT_NE(link.find(",UP,"), std::string::npos) << link;
    EXPECT_NE(link.find(" mtu " + std::to_string(m.mtu) + " "), std::string::npos) << link;
    EXPECT_EQ(NetworkNamespace::shell("ip -o addr show dev " + m.name + " | awk '{print $3, $4, $5, $6}'"),
              "inet " + dotted(created->address) + " peer 10.155.0.1/32\n");
    tuns.push_back(std::move(created).value());
  }

  tuns.clear();
  EXPECT_FALSE(any_tunnel_interface()) << "closing the device removes its interface";
}

TEST_F(TunInNamespace, FailuresLeaveNoInterfaceBehind) {
  {
    testing::WithoutNetAdmin unprivileged;
    auto created = create_tun(1350);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().chain(), std::string(create_failed) + ": Operation not permitted");
  }
  // Below the least MTU of IPv4: refused once the interface exists.
  auto created = create_tun(67);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().chain(), std::string(create_failed) + ": Invalid argument");
  EXPECT_EQ(created.error().cause()->os_code(), EINVAL);
  EXPECT_FALSE(any_tunnel_interface());
}

// A UDP datagram from `source` to `destination` as the peer would send it;
// the UDP checksum is left out, which IPv4 allows.
std::vector<uint8_t> udp_packet(uint32_t source, uint32_t destination, uint16_t port, std::string_view payload) {
  std::vector<uint8_t> packet(28 + payload.size());
  auto put16 = [&](size_t at, uint16_t value) {
    packet[at] = static_cast<uint8_t>(value >> 8);
    packet[at + 1] = static_cast<uint8_t>(value);
  };
  auto put32 = [&](size_t at, uint32_t value) {
    put16(at, static_cast<uint16_t>(value >> 16));
    put16(at + 2, static_cast<uint16_t>(value));
  };
  packet[0] = 0x45;
  put16(2, static_cast<uint16_t>(packet.size()));
  packet[8] = 64;
  packet[9] = IPPROTO_UDP;
  put32(12, source);
  put32(16, destination);
  put16(10, packet::internet_checksum(std::span(packet).first(20)));
  put16(20, 7777);
  put16(22, port);
  put16(24, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), packet.begin() + 28);
  return packet;
}

TEST_F(TunInNamespace, PacketsPassBetweenTheDeviceAndTheKernel) {
  auto created = create_tun(1350);
  ASSERT_TRUE(created.ok()) << created.error().chain();
  TunDevice& tun = created->device;
  uint32_t address = created->address;

  Fd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(socket.get(), 0);
  timeval limit{10, 0};
  ASSERT_EQ(::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  uint16_t port = ntohs(local.sin_port);

  // Out: the kernel routes the datagram for the peer into the device.
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(tun_peer_address);
  peer.sin_port = htons(9);
  ASSERT_EQ(::sendto(socket.get(), "out", 3, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 3);
  std::vector<uint8_t> buffer(2048);
  auto read = runtime->block_on(tun.read(buffer));
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*read)), [&] {
    auto expected = udp_packet(address, tun_peer_address, 9, "out");
    // The kernel's own identification, fragment flags, header and
    // UDP checksums and source port.
    std::copy(buffer.begin() + 4, buffer.begin() + 8, expected.begin() + 4);
    std::copy(buffer.begin() + 10, buffer.begin() + 12, expected.begin() + 10);
    std::copy(buffer.begin() + 20, buffer.begin() + 22, expected.begin() + 20);
    std::copy(buffer.begin() + 26, buffer.begin() + 28, expected.begin() + 26);
    return expected;
  }());

  // In: a packet written to the device reaches the socket.
  auto packet = udp_packet(tun_peer_address, address, port, "in");
  auto written = runtime->block_on(tun.write(packet));
  ASSERT_TRUE(written.ok()) << written.error().chain();
  EXPECT_EQ(*written, packet.size());
  char received[16];
  ssize_t n = ::recv(socket.get(), received, sizeof received, 0);
  ASSERT_EQ(n, 2) << "no datagram within 10 s";
  EXPECT_EQ(std::string(received, 2), "in");
}

}  // namespace
}  // namespace zandro::tunnel
