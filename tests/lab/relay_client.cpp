// A lab client of the exit peer: it takes an exit peer through the broker as
// a client session does, puts a TUN interface with its tunnel address in
// front of the ICE connection and moves whole packets both ways, so that the
// kernel's own TCP and UDP (curl, Python sockets) travel through the exit
// peer. Routes into the interface are the caller's business.
//
//   relay_client --tun NAME [--address A] [--country CC] [--mtu N] BROKER_URL
//
// It runs as root (the TUN device) and reports on standard output, one line
// per event:
//
//   connected local_kind=… remote_kind=… remote=ADDRESS:PORT tun=NAME address=A elapsed_ms=N
//   failed ERROR elapsed_ms=N          the negotiation found no connection
//   lost ERROR after_ms=N sent=P received=Q
//       the link is gone (or the packet pump failed); P and Q count packets
//   stopped after_ms=N sent=P received=Q      SIGTERM or SIGINT
//   error ERROR                         anything else that ended it

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/endpoints.h"
#include "async/first_of.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/fd.h"
#include "diagnostics/log.h"
#include "ice/connect.h"
#include "ice/ice_agent.h"
#include "ice/signalling.h"
#include "main/shutdown_signal.h"
#include "support/recv_one.h"

namespace {

using namespace zandro;
using Clock = std::chrono::steady_clock;
using Tun = asio::posix::stream_descriptor;
using address_v4 = boost::asio::ip::address_v4;

// Packets read from the interface before they go out in one batch: a batch
// costs the ICE connection far less per packet than single sends.
constexpr size_t batch_size = 32;
// Room for any IPv4 packet: the interface's MTU bounds what the kernel hands
// over, but a packet must never be cut whatever the MTU is.
constexpr size_t largest_packet = 65535;

struct Options {
  std::string broker_url;
  std::string tun;
  std::optional<address_v4> address;
  std::string country = "NN";
  uint16_t mtu = 1350;
};

struct Counts {
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};
};

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The exit peer refuses 10.155.0.1 and anything outside 10.155.0.0/16.
bool acceptable_tunnel_address(const address_v4& address) {
  uint32_t bits = address.to_uint();
  return (bits >> 16) == ((10u << 8) | 155u) && bits != address_v4({10, 155, 0, 1}).to_uint();
}

// A host address of the tunnel range other than 10.155.0.1, at random, so
// that clients started without one do not collide.
address_v4 random_tunnel_address() {
  std::random_device device;
  std::uniform_int_distribution<uint32_t> host(2, 0xfffe);
  return address_v4(address_v4({10, 155, 0, 0}).to_uint() | host(device));
}

// The interface NAME with `address`/32 and `mtu`, up; its descriptor. A /32
// adds no prefix route, so several clients can share one namespace.
Result<Fd> open_tun(const std::string& name, const address_v4& address, uint16_t mtu) {
  Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) return Error("opening /dev/net/tun", Error::system(errno));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tun.get(), TUNSETIFF, &request) < 0) return Error("creating " + name, Error::system(errno));

  Fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) return Error("configuring " + name, Error::system(errno));
  auto set_address = [&](unsigned long command, uint32_t bits) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(bits);
    std::memcpy(&request.ifr_addr, &in, sizeof in);
    return ::ioctl(control.get(), command, &request) == 0;
  };
  bool configured = set_address(SIOCSIFADDR, address.to_uint()) && set_address(SIOCSIFNETMASK, 0xffffffffu);
  request.ifr_mtu = mtu;
  configured = configured && ::ioctl(control.get(), SIOCSIFMTU, &request) == 0;
  configured = configured && ::ioctl(control.get(), SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  configured = configured && ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
  if (!configured) return Error("configuring " + name, Error::system(errno));
  return tun;
}

Task<Result<void>> wait_for(Tun& tun, Tun::wait_type what) {
  error_code failed;
  co_await tun.async_wait(what, asio::redirect_error(use_task, failed));
  if (failed) co_return to_error(failed);
  co_return success();
}

// Interface to peer: whatever the kernel has queued goes out as one batch.
Task<Result<void>> tun_to_conn(std::shared_ptr<Tun> tun, std::shared_ptr<ice::IceConn> conn,
                               std::shared_ptr<Counts> counts) {
  std::vector<std::vector<uint8_t>> buffers(batch_size, std::vector<uint8_t>(largest_packet));
  std::vector<std::span<const uint8_t>> batch;
  batch.reserve(batch_size);
  while (true) {
    batch.clear();
    while (batch.size() < batch_size) {
      std::vector<uint8_t>& buffer = buffers[batch.size()];
      ssize_t n = ::read(tun->native_handle(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) co_return Error("reading the TUN interface", Error::system(errno));
      // A zero-length datagram would tell the exit peer that the client left.
      if (n == 0) continue;
      batch.emplace_back(buffer.data(), static_cast<size_t>(n));
    }
    if (batch.empty()) {
      auto waiting = wait_for(*tun, Tun::wait_read);
      Result<void> readable = co_await std::move(waiting);
      if (!readable) co_return readable;
      continue;
    }
    auto sending = conn->send_batch(batch);
    Result<void> sent = co_await std::move(sending);
    if (!sent) co_return sent;
    counts->sent += batch.size();
  }
}

// Peer to interface, one datagram (one packet or fragment) at a time.
Task<Result<void>> conn_to_tun(std::shared_ptr<Tun> tun, std::shared_ptr<ice::IceConn> conn,
                               std::shared_ptr<Counts> counts) {
  std::vector<uint8_t> buffer(largest_packet + 1);
  while (true) {
    auto receiving = test_support::recv_one(*conn, buffer);
    Result<size_t> received = co_await std::move(receiving);
    size_t n = CO_TRY(std::move(received));
    if (n == 0) continue;
    counts->received += 1;
    while (::write(tun->native_handle(), buffer.data(), n) < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto waiting = wait_for(*tun, Tun::wait_write);
        Result<void> writable = co_await std::move(waiting);
        if (!writable) co_return writable;
        continue;
      }
      // The kernel refuses what is no packet to it (EINVAL): dropped, as a
      // router would drop it; the link itself is fine.
      break;
    }
  }
}

std::string counts_text(const Counts& counts) {
  return " sent=" + std::to_string(counts.sent.load()) + " received=" + std::to_string(counts.received.load());
}

// The connection to `peer`, or nothing after "failed …" (the agent is then
// closed).
Task<std::shared_ptr<ice::IceConn>> negotiate(api::Api api, ice::IceAgent& agent, api::RemotePeer peer,
                                              Clock::time_point start) {
  auto connecting = ice::connect(api, agent, peer, async::CancellationToken(), false);
  Result<std::shared_ptr<ice::IceConn>> conn = co_await std::move(connecting);
  if (!conn) {
    say("failed " + conn.error().chain() + " elapsed_ms=" + std::to_string(ms_since(start)));
    co_await ice::close_agent(agent);
    co_return nullptr;
  }
  co_return *conn;
}

std::string pair_text(const ice::IceAgent& agent) {
  auto pair = agent.ice_agent->selected_pair();
  if (!pair) return "local_kind=none remote_kind=none remote=none";
  return "local_kind=" + std::string(ice::name(pair->local_kind)) +
         " remote_kind=" + std::string(ice::name(pair->remote_kind)) + " remote=" + pair->remote.address().to_string() +
         ":" + std::to_string(pair->remote.port());
}

// Runs the pumps until the link is lost, a pump fails or a signal comes.
Task<void> pump(ice::IceAgent& agent, std::shared_ptr<ice::IceConn> conn, Fd tun_fd, Task<void> signal) {
  Executor workers = async::Runtime::current().worker_executor();
  // Reading and writing run in different tasks, so each gets a descriptor.
  Fd write_fd(::fcntl(tun_fd.get(), F_DUPFD_CLOEXEC, 0));
  auto reader = std::make_shared<Tun>(workers, tun_fd.release());
  auto writer = std::make_shared<Tun>(workers, write_fd.release());
  auto counts = std::make_shared<Counts>();
  auto outward = async::spawn(tun_to_conn(reader, conn, counts));
  auto inward = async::spawn(conn_to_tun(writer, conn, counts));

  auto start = Clock::now();
  auto waiting =
      async::first_of(std::move(signal), ice::wait_connection_lost(agent.lost), outward.join(), inward.join());
  auto [signalled, lost, out_end, in_end] = co_await std::move(waiting);
  std::string elapsed = " after_ms=" + std::to_string(ms_since(start));
  if (lost) {
    say("lost " + lost->chain() + elapsed + counts_text(*counts));
  } else if (out_end || in_end) {
    Result<Result<void>>& ended = out_end ? *out_end : *in_end;
    std::string why = !ended ? ended.error().chain() : !*ended ? ended->error().chain() : "the pump stopped";
    say("lost " + why + elapsed + counts_text(*counts));
  } else {
    say("stopped" + elapsed + counts_text(*counts));
  }
  outward.abort();
  inward.abort();
  (void)co_await outward.join();
  (void)co_await inward.join();
}

Task<Result<void>> run(Options options) {
  auto start = Clock::now();
  address_v4 address = options.address ? *options.address : random_tunnel_address();
  api::Api api = CO_TRY(api::Api::create(options.broker_url));
  auto making = ice::new_agent(api);
  Result<ice::IceAgent> made = co_await std::move(making);
  ice::IceAgent agent = CO_TRY(std::move(made));
  auto choosing = api::connect_init(api, options.country, {});
  Result<api::RemotePeer> peer = co_await std::move(choosing);
  if (!peer) {
    co_await ice::close_agent(agent);
    co_return std::move(peer).error();
  }
  auto telling = api::connect(api, options.country, peer->uuid, address, ice::local_description(agent));
  Result<void> told = co_await std::move(telling);
  if (!told) {
    co_await ice::close_agent(agent);
    co_return told;
  }
  auto negotiating = negotiate(api, agent, *peer, start);
  std::shared_ptr<ice::IceConn> conn = co_await std::move(negotiating);
  if (!conn) co_return success();

  Result<Fd> tun = open_tun(options.tun, address, options.mtu);
  if (!tun) {
    co_await ice::close_agent(agent);
    co_return std::move(tun).error();
  }
  // Until now a signal ends the process at once; from here on it ends the
  // pumps and closes the agent, as a client session does.
  Task<void> signal = main::shutdown_signal();
  say("connected " + pair_text(agent) + " tun=" + options.tun + " address=" + address.to_string() +
      " elapsed_ms=" + std::to_string(ms_since(start)));
  auto pumping = pump(agent, conn, std::move(*tun), std::move(signal));
  co_await std::move(pumping);
  co_await ice::close_agent(agent);
  co_return success();
}

int usage() {
  std::fprintf(stderr, "usage: relay_client --tun NAME [--address A] [--country CC] [--mtu N] BROKER_URL\n");
  return 2;
}

std::optional<Options> parse(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    bool valued = i + 1 < args.size();
    if (args[i] == "--tun" && valued) {
      options.tun = args[++i];
    } else if (args[i] == "--address" && valued) {
      boost::system::error_code bad;
      auto address = boost::asio::ip::make_address_v4(args[++i], bad);
      if (bad || !acceptable_tunnel_address(address)) return std::nullopt;
      options.address = address;
    } else if (args[i] == "--country" && valued) {
      options.country = args[++i];
    } else if (args[i] == "--mtu" && valued) {
      unsigned long mtu = std::stoul(args[++i]);
      if (mtu < 576 || mtu > 65535) return std::nullopt;
      options.mtu = static_cast<uint16_t>(mtu);
    } else if (options.broker_url.empty() && !args[i].starts_with("--")) {
      options.broker_url = args[i];
    } else {
      return std::nullopt;
    }
  }
  if (options.broker_url.empty() || options.tun.empty() || options.tun.size() >= IFNAMSIZ) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) try {
  std::signal(SIGPIPE, SIG_IGN);
  log::install(std::getenv("ZANDRO_LOG"));
  std::optional<Options> options = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) return usage();
  async::Runtime runtime;
  Result<void> outcome = runtime.block_on(run(std::move(*options)));
  if (!outcome) {
    say("error " + outcome.error().chain());
    return 1;
  }
  return 0;
} catch (const std::exception& e) {
  // A number that does not read as one.
  std::fprintf(stderr, "%s\n", e.what());
  return usage();
}
