// The client's packet pump between a TUN interface and the exit peer, with a
// datagram socket pair standing in for each: which packets cross, what they
// count, and how the pump ends.

#include "runtime/client_tunnel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/timeout.h"
#include "ice/socket_pair_conn.h"
#include "packet/bytes.h"
#include "support/recv_one.h"

namespace zandro::runtime {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Checks passes_tunnel_rule against a table of packets, then runs serve_tunnel as a spawned task
// and watches it from both ends. PumpRig owns that task, the endpoints on either side and the
// handles that can end it: the cancel token, the lost channel and the peer's connection. A test
// builds a rig, calls start(), pushes packets in with host_write and peer_send, and reads what
// crossed with peer_recv and host_read. result() waits for the task and gives its outcome; the
// byte counters are read after it, when the pump can no longer change them.
constexpr uint32_t ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The first octet lands in the highest byte, so this is 0x0A9B0304. connecting() spells the same
// address as text.
constexpr uint32_t tunnel_address = ipv4(10, 155, 3, 4);
constexpr uint32_t public_host = ipv4(93, 184, 216, 34);

// A UDP packet of `size` bytes with a patterned payload; the total-length
// field says `size` unless told otherwise.
Bytes packet(uint32_t source, uint32_t destination, size_t size = 28, uint8_t version_and_length = 0x45,
             std::optional<uint16_t> total_length = std::nullopt) {
  Bytes p(size);
  // Byte i holds i * 7 modulo 256, so byte 37 is 259 - 256 = 3, and shifted or cut payloads
  // compare unequal. The header checksum keeps its pattern too, so these packets pass only while
  // the rule does not verify it.
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7);
  // The destination occupies bytes 16 to 19, so the stores below would run past the end of
  // anything shorter than 20 bytes.
  if (size < 20) return p;
  p[0] = version_and_length;
  packet::store16(&p[2], total_length.value_or(static_cast<uint16_t>(size)));
  p[8] = 64;
  p[9] = 17;
  packet::store32(&p[12], source);
  packet::store32(&p[16], destination);
  return p;
}

// The bytes depend on the arguments alone, so a test can call this again to rebuild the packet it
// expects. The default 28 is a 20-byte IPv4 header plus an 8-byte UDP header.
Bytes from_tunnel(size_t size = 28) {
  return packet(tunnel_address, public_host, size);
}

Bytes to_tunnel(uint32_t source = public_host, size_t size = 28) {
  return packet(source, tunnel_address, size);
}

// Turns success and failure into one comparable string. chain() includes the causes, as in "ICE
// state channel closed: channel closed".
std::string outcome(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().chain();
}

TEST(TunnelRule, OnlyWholeIpv4PacketsOfTheTunnelAddressCross) {
  const PacketDirection outbound = PacketDirection::outbound;
  const PacketDirection inbound = PacketDirection::inbound;
  struct Case {
    const char* name;
    PacketDirection direction;
    Bytes packet;
    bool passes;
  };
  const Case cases[] = {
      {"smallest outbound packet", outbound, packet(tunnel_address, public_host, 20), true},
      {"outbound with options", outbound, packet(tunnel_address, public_host, 32, 0x46), true},
      {"outbound to a private address (the exit peer refuses it)", outbound,
       packet(tunnel_address, ipv4(192, 168, 1, 1)), true},
      {"outbound from another local address", outbound, packet(ipv4(192, 168, 1, 20), public_host), false},
      {"outbound from the tunnel's peer end", outbound, packet(ipv4(10, 155, 0, 1), public_host), false},
      {"shorter than a header", outbound, packet(tunnel_address, public_host, 19), false},
      {"IPv6", outbound, packet(tunnel_address, public_host, 40, 0x60), false},
      {"header length below 5", outbound, packet(tunnel_address, public_host, 28, 0x44), false},
      {"total length below the header", outbound, packet(tunnel_address, public_host, 20, 0x46), false},
      {"total length one short of the bytes", outbound, packet(tunnel_address, public_host, 28, 0x45, 27), false},
      {"total length one past the bytes", outbound, packet(tunnel_address, public_host, 28, 0x45, 29), false},
      {"inbound reply from a public host", inbound, to_tunnel(), true},
      {"inbound just outside the shared range", inbound, to_tunnel(ipv4(100, 128, 0, 1)), true},
      {"inbound just outside 172.16/12", inbound, to_tunnel(ipv4(172, 32, 0, 1)), true},
      {"inbound for another address", inbound, packet(public_host, ipv4(10, 155, 3, 5)), false},
      {"inbound with a bad total length", inbound, packet(public_host, tunnel_address, 28, 0x45, 20), false},
      // No reply can come from where the exit relay never sends: such a
      // packet would pose as a host on the user's own networks.
      {"inbound from the user's LAN", inbound, to_tunnel(ipv4(192, 168, 1, 1)), false},
      {"inbound from 10/8", inbound, to_tunnel(ipv4(10, 1, 2, 3)), false},
      {"inbound from the tunnel's peer end", inbound, to_tunnel(ipv4(10, 155, 0, 1)), false},
      {"inbound from 172.16/12", inbound, to_tunnel(ipv4(172, 31, 255, 254)), false},
      {"inbound from loopback", inbound, to_tunnel(ipv4(127, 0, 0, 1)), false},
      {"inbound from link-local", inbound, to_tunnel(ipv4(169, 254, 1, 1)), false},
      {"inbound from the shared range", inbound, to_tunnel(ipv4(100, 64, 0, 1)), false},
      {"inbound from this network", inbound, to_tunnel(ipv4(0, 0, 0, 0)), false},
      {"inbound from multicast", inbound, to_tunnel(ipv4(224, 0, 0, 251)), false},
      {"inbound from the reserved range", inbound, to_tunnel(ipv4(255, 255, 255, 255)), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passes_tunnel_rule(c.packet, tunnel_address, c.direction), c.passes) << c.name;
  }
}

// A connection that passes everything to another one, except that its sends
// may fail, or it may know no peer address.
class AlteredConn final : public ice::IceConn {
 public:
  AlteredConn(std::shared_ptr<ice::IceConn> inner, bool failing_send, bool anonymous)
      : inner_(std::move(inner)), failing_send_(failing_send), anonymous_(anonymous) {}

  Task<Result<size_t>> send(std::span<const uint8_t> datagram) override { return inner_->send(datagram); }
  Task<Result<void>> send_batch(std::span<const std::span<const uint8_t>> datagrams) override {
    // Fails before the inner connection sees anything, so nothing reaches the peer. send() above
    // stays unaffected, which means the failed-send case depends on the pump sending in batches.
    if (failing_send_) co_return Error("No route to the peer");
    auto sending = inner_->send_batch(datagrams);
    co_return co_await std::move(sending);
  }
  Task<Result<void>> recv_batch(std::vector<ice::Datagram>& out, size_t max) override {
    return inner_->recv_batch(out, max);
  }
  std::optional<ice::Endpoint> remote_addr() const override {
    // Makes the pump report itself connected with an empty peer field instead of an address.
    if (anonymous_) return std::nullopt;
    return inner_->remote_addr();
  }
  Task<Result<void>> close() override { return inner_->close(); }

 private:
  std::shared_ptr<ice::IceConn> inner_;
  bool failing_send_;
  bool anonymous_;
};

ice::Endpoint endpoint(const char* address, uint16_t port) {
  return ice::Endpoint(boost::asio::ip::make_address(address), port);
}

// One pump between two stand-ins: `host` is the kernel's side of the TUN
// interface, `peer` the exit peer's end of the connection. Cancelled and
// waited for when the object goes.
struct RigOptions {
  bool failing_send = false;
  bool anonymous = false;
};

class PumpRig {
 public:
  explicit PumpRig(RigOptions options = {}) {
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so one read yields one packet, as on a TUN
    // interface; a stream socket would run packets together. EXPECT_EQ is used because the fatal
    // ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    host_ = Fd(fds[1]);
    tun_.emplace(tunnel::TunDevice::adopt(Fd(fds[0])).value());
    auto pair = ice::SocketPairConn::make_pair(runtime().worker_executor(), endpoint("192.0.2.10", 50000),
                                               endpoint("198.51.100.7", 40000))
                    .value();
    conn_ = std::make_shared<AlteredConn>(pair.first, options.failing_send, options.anonymous);
    peer_ = pair.second;
  }
  PumpRig(const PumpRig&) = delete;
  PumpRig& operator=(const PumpRig&) = delete;

  ~PumpRig() {
    // Cancelling comes first, or a pump that is still running would hold the wait below for its
    // full minute. The wait ensures that the pump is done before the members it was handed are
    // destroyed.
    cancel.cancel();
    if (!task_) return;
    // An exception leaving a destructor would terminate the whole test program, so it is turned
    // into a test failure.
    try {
      (void)result();
    } catch (...) {
      ADD_FAILURE() << "waiting for the pump's end threw";
    }
  }

  void start() {
    PumpParams params{*tun_, tunnel_address, lost, cancel, conn_, counters};
    task_.emplace(async::spawn(serve_tunnel(std::move(params), status)));
  }

  // Waits for the pump's end, a minute at most.
  Result<void> result() {
    // Needs start() to have been called. The outer result says whether the join completed in time,
    // the inner one is what serve_tunnel returned.
    auto joined = runtime().block_on(async::with_timeout(1min, task_->join()));
    if (!joined) {
      ADD_FAILURE() << "the pump did not end";
      task_->abort();
      return std::move(joined).error();
    }
    // Tells the destructor that there is nothing left to wait for.
    task_.reset();
    return std::move(joined).value();
  }

  void host_write(const Bytes& packet) {
    EXPECT_EQ(::write(host_.get(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  }

  // The next packet the pump wrote to the interface; nothing after ten
  // seconds without one.
  std::optional<Bytes> host_read() {
    pollfd readable{host_.get(), POLLIN, 0};
    // A timeout gives 0 and a failure -1, and both become nullopt. If the far end is closed, poll
    // also returns 1 and the read gives 0 bytes, so the caller gets an empty packet, not nullopt.
    if (::poll(&readable, 1, 10'000) != 1) return std::nullopt;
    Bytes buffer(tunnel_buffer_size);
    ssize_t n = ::read(host_.get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  void peer_send(const Bytes& datagram) {
    auto sent = runtime().block_on(async::with_timeout(10s, peer_->send(datagram)));
    // An empty datagram, the peer's goodbye, counts as sent when the reported size is 0.
    EXPECT_TRUE(sent.ok() && *sent == datagram.size());
  }

  std::optional<Bytes> peer_recv() {
    Bytes buffer(tunnel_buffer_size);
    auto received = runtime().block_on(async::with_timeout(10s, test_support::recv_one(*peer_, buffer)));
    if (!received) return std::nullopt;
    buffer.resize(*received);
    return buffer;
  }

  // Optional so that a test can destroy the sender and close the channel, which is a different
  // ending from sending true. It has to be declared before lost, whose initializer subscribes to
  // it.
  std::optional<async::WatchSender<bool>> lost_sender{std::in_place, false};
  async::WatchReceiver<bool> lost = lost_sender->subscribe();
  async::CancellationToken cancel;
  StatusSender status{connecting()};
  std::shared_ptr<TrafficCounters> counters = std::make_shared<TrafficCounters>();

 private:
  static async::Runtime& runtime() { return async::Runtime::current(); }

  static api::Status connecting() {
    api::Status s = api::Status::stopped();
    s.phase = api::phase::connecting;
    s.localIp = "10.155.3.4";
    return s;
  }

  Fd host_;
  std::optional<tunnel::TunDevice> tun_;
  std::shared_ptr<ice::IceConn> conn_;
  std::shared_ptr<ice::IceConn> peer_;
  std::optional<async::JoinHandle<Result<void>>> task_;
};

class PacketPump : public ::testing::Test {
 protected:
  async::Runtime runtime;
};

TEST_F(PacketPump, ForwardsTunnelPacketsBothWaysAndCountsOnlyThose) {
  PumpRig rig;
  rig.start();
  Bytes up = from_tunnel(28);
  Bytes up_large = from_tunnel(1400);
  Bytes down = to_tunnel(public_host, 60);
  Bytes down_small = to_tunnel(ipv4(203, 0, 113, 9), 20);

  rig.host_write(up);
  EXPECT_EQ(rig.peer_recv(), up);
  rig.peer_send(down);
  EXPECT_EQ(rig.host_read(), down);

  // What the rule drops goes nowhere: the packet behind it comes through
  // first.
  rig.host_write(packet(ipv4(192, 168, 1, 20), public_host));
  rig.host_write(up_large);
  EXPECT_EQ(rig.peer_recv(), up_large);
  rig.peer_send(to_tunnel(ipv4(192, 168, 1, 1)));
  rig.peer_send(packet(public_host, ipv4(10, 155, 3, 5)));
  rig.peer_send(down_small);
  EXPECT_EQ(rig.host_read(), down_small);

  rig.cancel.cancel();
  EXPECT_EQ(outcome(rig.result()), "ok");
  // 28 + 1400 = 1428 bytes up and 60 + 20 = 80 down. Counting the dropped 28-byte packets would
  // give 1456 and 136.
  EXPECT_EQ(rig.counters->sent.load(), up.size() + up_large.size());
  EXPECT_EQ(rig.counters->received.load(), down.size() + down_small.size());
}

TEST_F(PacketPump, KeepsOrderAcrossBurstsBothWays) {
  PumpRig rig;
  rig.start();
  // More than one burst each way, sizes varying so that a packet written
  // over another in the shared read space would show.
  constexpr size_t count = 200;
  // Sizes run from 28 to 28 + 199 * 7 = 1421 bytes here, and from 20 to 1015 in the other
  // direction.
  for (size_t i = 0; i < count; ++i) rig.host_write(from_tunnel(28 + i * 7));
  for (size_t i = 0; i < count; ++i) rig.peer_send(to_tunnel(public_host, 20 + i * 5));
  // ASSERT stops at the first mismatch; carrying on after a stalled pump could cost ten seconds
  // for every remaining packet.
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(rig.peer_recv(), from_tunnel(28 + i * 7)) << i;
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(rig.host_read(), to_tunnel(public_host, 20 + i * 5)) << i;
  // Packets queued before the peer's goodbye still arrive.
  rig.peer_send(to_tunnel(public_host, 44));
  rig.peer_send({});
  EXPECT_EQ(rig.host_read(), to_tunnel(public_host, 44));
  EXPECT_EQ(outcome(rig.result()), "Peer disconnected");
}

TEST_F(PacketPump, ReportsConnectedWithThePeersAddress) {
  struct Case {
    bool anonymous;
    std::optional<std::string> peer;
  };
  const Case cases[] = {{false, "198.51.100.7:40000"}, {true, std::nullopt}};
  for (const Case& c : cases) {
    PumpRig rig({.anonymous = c.anonymous});
    // Taken before start(), while the status still says connecting.
    auto seen = rig.status.subscribe();
    rig.start();
    // The first packet through shows that the report came before the pump.
    rig.host_write(from_tunnel());
    ASSERT_TRUE(rig.peer_recv());
    api::Status s = seen.get();
    EXPECT_EQ(s.phase, "connected");
    EXPECT_EQ(s.peer, c.peer);
    EXPECT_EQ(s.peers, 1u);
    EXPECT_EQ(s.localIp, "10.155.3.4");
  }
}

TEST_F(PacketPump, CancelledBeforeTheReportEndsWithoutConnecting) {
  PumpRig rig;
  // Cancelling before start() removes any race: the token is already set when the pump first
  // looks, so the status must keep its initial values.
  rig.cancel.cancel();
  rig.start();
  EXPECT_EQ(outcome(rig.result()), "ok");
  EXPECT_EQ(rig.status.get().phase, "connecting");
  EXPECT_EQ(rig.status.get().peers, 0u);
}

TEST_F(PacketPump, EndsAsItsSourcesSay) {
  enum class End { cancel, lost, agent_gone, empty_datagram, failed_send };
  struct Case {
    End end;
    std::string expected;
  };
  const Case cases[] = {
      {End::cancel, "ok"},
      {End::lost, "Peer connection lost"},
      {End::agent_gone, "ICE state channel closed: channel closed"},
      {End::empty_datagram, "Peer disconnected"},
      {End::failed_send, "No route to the peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    PumpRig rig({.failing_send = c.end == End::failed_send});
    rig.start();
    // The ending is triggered without waiting for the pump to connect. Each trigger persists, as a
    // set token, a stored or closed channel or a queued packet, so the pump finds it however late
    // it looks.
    switch (c.end) {
      case End::cancel: rig.cancel.cancel(); break;
      case End::lost: rig.lost_sender->send(true); break;
      case End::agent_gone: rig.lost_sender.reset(); break;
      case End::empty_datagram: rig.peer_send({}); break;
      case End::failed_send: rig.host_write(from_tunnel()); break;
    }
    EXPECT_EQ(outcome(rig.result()), c.expected);
    // A failed send is not counted.
    EXPECT_EQ(rig.counters->sent.load(), 0u);
  }
}

}  // namespace
}  // namespace zandro::runtime
