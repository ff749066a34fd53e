#include "tunnel/tun_device.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <set>
#include <string>
#include <vector>

#include "async/first_of.h"
#include "async/runtime.h"

namespace zandro::tunnel {
namespace {

TEST(TunnelAddress, DrawsEveryUsableHostOfTheTunnelNetworkAndNothingElse) {
  std::set<uint32_t> thirds, fourths;
  for (int i = 0; i < 20000; ++i) {
    uint32_t address = draw_tunnel_address();
    ASSERT_EQ(address >> 16, 0x0a9bu) << std::hex << address;
    thirds.insert(address >> 8 & 0xff);
    fourths.insert(address & 0xff);
  }
  // 254 and 253 values, each drawn about 80 times: a missing end is an
  // off-by-one, not bad luck.
  EXPECT_EQ(thirds.size(), 254u);
  EXPECT_EQ(*thirds.begin(), 1u);
  EXPECT_EQ(*thirds.rbegin(), 254u);
  EXPECT_EQ(fourths.size(), 253u);
  EXPECT_EQ(*fourths.begin(), 2u);
  EXPECT_EQ(*fourths.rbegin(), 254u);
}

// A datagram socket standing in for the device, with the other end as the
// kernel's side.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    kernel = Fd(ends[1]);
    auto adopted = TunDevice::adopt(Fd(ends[0]));
    ASSERT_TRUE(adopted.ok()) << adopted.error().chain();
    tun.emplace(std::move(adopted).value());
  }

  std::string from_kernel() {
    char buffer[256];
    ssize_t n = ::recv(kernel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "nothing" : std::string(buffer, static_cast<size_t>(n));
  }

  void to_kernel(std::string_view packet) const {
    ASSERT_EQ(::send(kernel.get(), packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  }

  Task<std::string> read_one() {
    std::vector<uint8_t> buffer(256);
    Result<size_t> n = co_await tun->read(buffer);
    co_return n ? std::string(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(*n)) : n.error().chain();
  }

  async::Runtime runtime;
  Fd kernel;
  std::optional<TunDevice> tun;
};

TEST_F(StandIn, OnePacketPerReadAndWrite) {
  to_kernel("first");
  to_kernel("second, longer");
  to_kernel("");
  EXPECT_EQ(runtime.block_on(read_one()), "first");
  EXPECT_EQ(runtime.block_on(read_one()), "second, longer");
  EXPECT_EQ(runtime.block_on(read_one()), "");

  std::string packet = "a packet";
  auto written = runtime.block_on(tun->write(std::span(reinterpret_cast<const uint8_t*>(packet.data()), 8)));
  ASSERT_TRUE(written.ok()) << written.error().chain();
  EXPECT_EQ(*written, 8u);
  EXPECT_EQ(from_kernel(), "a packet");
}

TEST_F(StandIn, AReadWaitsForItsPacket) {
  auto reading = async::spawn(read_one());
  to_kernel("late");
  auto read = runtime.block_on(reading.join());
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(*read, "late");
}

TEST_F(StandIn, AnAbandonedReadLosesNoPacket) {
  // The lambda outlives its coroutine: it is awaited in this scope.
  auto race = [this]() -> Task<std::string> {
    auto other = []() -> Task<int> { co_return 1; };
    auto waiting = async::first_of(read_one(), other());
    auto [packet, won] = co_await std::move(waiting);
    co_return packet ? "read " + *packet : "abandoned";
  };
  EXPECT_EQ(runtime.block_on(race()), "abandoned");
  to_kernel("kept");
  EXPECT_EQ(runtime.block_on(read_one()), "kept");
}

TEST_F(StandIn, ASocketHasNoInterface) {
  EXPECT_FALSE(tun->name().ok());
  auto index = tun->index();
  ASSERT_FALSE(index.ok());
  EXPECT_NE(index.error().os_code(), 0) << index.error().chain();
}

}  // namespace
}  // namespace zandro::tunnel
