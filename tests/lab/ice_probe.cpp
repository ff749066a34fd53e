// One side of an ICE link for the lab and the benchmark, negotiated through
// a broker exactly as the peer sessions do, or a plain UDP socket to compare
// against. It reports on standard output, one line per event:
//
//   ice_probe exit BROKER_URL
//       offers itself, accepts one client, then serves datagrams until the
//       link is lost ("lost ERROR").
//   ice_probe client BROKER_URL [--echo N] [--blast SECONDS] [--wait-lost]
//       takes an exit peer, echoes N numbered datagrams through it, sends
//       datagrams as fast as it can for SECONDS, then waits for the link to
//       be lost.
//   ice_probe udp-serve PORT
//   ice_probe udp-blast ADDRESS PORT SECONDS
//       the same serving and blasting over a plain UDP socket.
//
// Datagrams start with a tag: 'E' is echoed, 'B' is counted, 'R' asks for the
// count of 'B' datagrams since the last 'R' and is answered with 'R' and the
// count as 8 bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/endpoints.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/timeout.h"
#include "diagnostics/log.h"
#include "ice/connect.h"
#include "ice/ice_agent.h"
#include "ice/signalling.h"

namespace {

using namespace zandro;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t datagram_size = 1350;
constexpr size_t batch_size = 32;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Echo datagram `n`: the tag, its number, then bytes that differ from every
// other's.
std::vector<uint8_t> numbered(uint32_t n) {
  std::vector<uint8_t> bytes(datagram_size);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(size_t{n} * 31 + i * 7);
  bytes[0] = 'E';
  std::memcpy(bytes.data() + 1, &n, sizeof n);
  return bytes;
}

std::vector<uint8_t> report(uint64_t count) {
  std::vector<uint8_t> bytes(1 + sizeof count);
  bytes[0] = 'R';
  std::memcpy(bytes.data() + 1, &count, sizeof count);
  return bytes;
}

// The answer to one served datagram, if it has one.
struct Server {
  uint64_t counted = 0;

  std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> datagram) {
    if (datagram.empty()) return std::nullopt;
    switch (datagram[0]) {
      case 'E': return std::vector<uint8_t>(datagram.begin(), datagram.end());
      case 'B': ++counted; return std::nullopt;
      case 'R': {
        auto out = report(counted);
        counted = 0;
        return out;
      }
      default: return std::nullopt;
    }
  }
};

Task<Result<void>> serve(std::shared_ptr<ice::IceConn> conn) {
  Server server;
  std::vector<uint8_t> buffer(2048);
  while (true) {
    auto receiving = conn->recv(buffer);
    Result<size_t> n = co_await std::move(receiving);
    if (!n) co_return std::move(n).error();
    auto answer = server.answer(std::span<const uint8_t>(buffer.data(), *n));
    if (!answer) continue;
    auto sending = conn->send(*answer);
    Result<size_t> sent = co_await std::move(sending);
    if (!sent) co_return std::move(sent).error();
  }
}

Task<Result<size_t>> recv_within(std::shared_ptr<ice::IceConn> conn, std::span<uint8_t> buffer,
                                 std::chrono::milliseconds limit) {
  auto receiving = async::with_timeout(limit, conn->recv(buffer));
  co_return co_await std::move(receiving);
}

// Sends `count` numbered datagrams, at most `window` unanswered, and checks
// that each comes back intact. Datagrams a relay drops are sent again when
// no echo has arrived for a while; the number sent again is reported.
Task<Result<uint64_t>> echo_exchange(std::shared_ptr<ice::IceConn> conn, uint32_t count, uint32_t window) {
  std::vector<uint8_t> buffer(2048);
  std::map<uint32_t, std::vector<uint8_t>> outstanding;
  uint32_t next = 0;
  uint64_t resent = 0;
  while (next < count || !outstanding.empty()) {
    std::vector<std::span<const uint8_t>> batch;
    while (next < count && outstanding.size() < window) {
      auto [at, added] = outstanding.emplace(next, numbered(next));
      batch.emplace_back(at->second);
      ++next;
    }
    if (!batch.empty()) {
      auto sending = conn->send_batch(batch);
      Result<void> sent = co_await std::move(sending);
      if (!sent) co_return std::move(sent).error();
    }
    auto receiving = recv_within(conn, buffer, 300ms);
    Result<size_t> n = co_await std::move(receiving);
    if (!n) {
      if (n.error().kind() != ErrorKind::timed_out) co_return std::move(n).error();
      std::vector<std::span<const uint8_t>> again;
      again.reserve(outstanding.size());
      for (const auto& [number, bytes] : outstanding) again.emplace_back(bytes);
      resent += again.size();
      auto resending = conn->send_batch(again);
      Result<void> sent = co_await std::move(resending);
      if (!sent) co_return std::move(sent).error();
      continue;
    }
    if (*n < 5 || buffer[0] != 'E') continue;
    uint32_t number;
    std::memcpy(&number, buffer.data() + 1, sizeof number);
    auto it = outstanding.find(number);
    if (it == outstanding.end()) continue;  // a late echo of a datagram sent twice
    if (*n != it->second.size() || !std::equal(it->second.begin(), it->second.end(), buffer.begin())) {
      co_return Error("datagram " + std::to_string(number) + " came back changed");
    }
    outstanding.erase(it);
  }
  co_return resent;
}

// Sends 'B' datagrams in batches for `seconds`, then asks for the count.
Task<Result<void>> blast(std::shared_ptr<ice::IceConn> conn, int seconds) {
  std::vector<uint8_t> payload(datagram_size, 0x5a);
  payload[0] = 'B';
  std::vector<std::span<const uint8_t>> batch(batch_size, std::span<const uint8_t>(payload));
  uint64_t sent = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto sending = conn->send_batch(batch);
    Result<void> out = co_await std::move(sending);
    if (!out) co_return out;
    sent += batch.size();
  }
  double elapsed = static_cast<double>(ms_since(start)) / 1000.0;
  co_await async::sleep_for(300ms);
  std::vector<uint8_t> buffer(2048);
  std::vector<uint8_t> ask = report(0);
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto asking = conn->send(ask);
    Result<size_t> asked = co_await std::move(asking);
    if (!asked) co_return std::move(asked).error();
    while (true) {
      auto receiving = recv_within(conn, buffer, 500ms);
      Result<size_t> n = co_await std::move(receiving);
      if (!n) break;
      if (*n != 9 || buffer[0] != 'R') continue;
      uint64_t received;
      std::memcpy(&received, buffer.data() + 1, sizeof received);
      say("blast sent " + std::to_string(sent) + " received " + std::to_string(received) + " seconds " +
          std::to_string(elapsed) + " size " + std::to_string(datagram_size));
      co_return success();
    }
  }
  co_return Error("the exit peer never reported its count");
}

// The connection to `peer`, reported as "connected …" with the selected
// pair, or nothing after "failed …" (the agent is then closed). The caller
// owns `agent` for the whole call.
Task<std::shared_ptr<ice::IceConn>> negotiate(api::Api api, ice::IceAgent& agent, api::RemotePeer peer,
                                              bool controlling) {
  auto start = Clock::now();
  auto connecting = ice::connect(api, agent, peer, async::CancellationToken(), controlling);
  Result<std::shared_ptr<ice::IceConn>> conn = co_await std::move(connecting);
  if (!conn) {
    say("failed " + conn.error().chain() + " elapsed_ms=" + std::to_string(ms_since(start)));
    co_await ice::close_agent(agent);
    co_return nullptr;
  }
  auto pair = agent.ice_agent->selected_pair();
  if (!pair) {
    say("connected without a selected pair");
  } else {
    say("connected local_kind=" + std::string(ice::name(pair->local_kind)) +
        " remote_kind=" + std::string(ice::name(pair->remote_kind)) + " remote=" + pair->remote.address().to_string() +
        ":" + std::to_string(pair->remote.port()) + " elapsed_ms=" + std::to_string(ms_since(start)));
  }
  co_return *conn;
}

Task<Result<void>> run_exit(std::string broker_url) {
  using namespace asio::experimental::awaitable_operators;
  api::Api api = CO_TRY(api::Api::create(broker_url));
  auto making = ice::new_agent(api);
  Result<ice::IceAgent> agent = co_await std::move(making);
  if (!agent) co_return std::move(agent).error();
  auto listening = api::listen(api, ice::local_description(*agent));
  Result<api::RemotePeer> client = co_await std::move(listening);
  if (!client) co_return std::move(client).error();
  say("matched " + client->uuid);
  auto negotiating = negotiate(api, *agent, *client, true);
  std::shared_ptr<ice::IceConn> conn = co_await std::move(negotiating);
  if (!conn) co_return success();
  auto serving = serve(conn);
  auto losing = ice::wait_connection_lost(agent->lost);
  auto ended = co_await (std::move(serving) || std::move(losing));
  say(ended.index() == 0 ? "served " + std::get<0>(ended).error().chain() : "lost " + std::get<1>(ended).chain());
  co_await ice::close_agent(*agent);
  co_return success();
}

struct ClientOptions {
  std::string broker_url;
  uint32_t echo = 0;
  int blast_seconds = 0;
  bool wait_lost = false;
};

Task<Result<void>> run_client(ClientOptions options) {
  api::Api api = CO_TRY(api::Api::create(options.broker_url));
  auto making = ice::new_agent(api);
  Result<ice::IceAgent> agent = co_await std::move(making);
  if (!agent) co_return std::move(agent).error();
  auto choosing = api::connect_init(api, "NN", {});
  Result<api::RemotePeer> peer = co_await std::move(choosing);
  if (!peer) co_return std::move(peer).error();
  std::string description = ice::local_description(*agent);
  auto telling = api::connect(api, "NN", peer->uuid, boost::asio::ip::make_address_v4("10.155.0.2"), description);
  Result<void> told = co_await std::move(telling);
  if (!told) co_return told;
  auto negotiating = negotiate(api, *agent, *peer, false);
  std::shared_ptr<ice::IceConn> conn = co_await std::move(negotiating);
  if (!conn) co_return success();
  if (options.echo > 0) {
    auto exchanging = echo_exchange(conn, options.echo, 64);
    Result<uint64_t> resent = co_await std::move(exchanging);
    say(resent ? "echoed " + std::to_string(options.echo) + " resent " + std::to_string(*resent)
               : "echo failed " + resent.error().chain());
  }
  if (options.blast_seconds > 0) {
    auto blasting = blast(conn, options.blast_seconds);
    Result<void> blasted = co_await std::move(blasting);
    if (!blasted) say("blast failed " + blasted.error().chain());
  }
  if (options.wait_lost) {
    auto waiting_from = Clock::now();
    auto losing = ice::wait_connection_lost(agent->lost);
    Error lost = co_await std::move(losing);
    say("lost " + lost.chain() + " after_ms=" + std::to_string(ms_since(waiting_from)));
  }
  co_await ice::close_agent(*agent);
  co_return success();
}

// The plain-socket side: the kernel's UDP path without ICE, for comparison.
int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::perror("socket"), std::exit(1);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

int udp_serve(uint16_t port) {
  int fd = udp_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::perror("bind"), 1;
  say("listening");
  Server server;
  std::vector<uint8_t> buffer(2048);
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    auto answer = server.answer(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    if (answer) ::sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

int udp_blast(const char* host, uint16_t port, int seconds) {
  int fd = udp_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) return std::fprintf(stderr, "bad address\n"), 2;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::perror("connect"), 1;
  std::vector<uint8_t> payload(datagram_size, 0x5a);
  payload[0] = 'B';
  std::vector<iovec> vectors(batch_size, iovec{payload.data(), payload.size()});
  std::vector<mmsghdr> messages(batch_size);
  for (size_t i = 0; i < batch_size; ++i) {
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  uint64_t sent = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    int n = ::sendmmsg(fd, messages.data(), batch_size, 0);
    if (n > 0) sent += static_cast<uint64_t>(n);
  }
  double elapsed = static_cast<double>(ms_since(start)) / 1000.0;
  ::usleep(300000);
  timeval limit{0, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<uint8_t> ask = report(0);
  std::vector<uint8_t> buffer(2048);
  for (int attempt = 0; attempt < 20; ++attempt) {
    ::send(fd, ask.data(), ask.size(), 0);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n != 9 || buffer[0] != 'R') continue;
    uint64_t received;
    std::memcpy(&received, buffer.data() + 1, sizeof received);
    say("blast sent " + std::to_string(sent) + " received " + std::to_string(received) + " seconds " +
        std::to_string(elapsed) + " size " + std::to_string(datagram_size));
    return 0;
  }
  std::fprintf(stderr, "the server never reported its count\n");
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: ice_probe exit URL | client URL [--echo N] [--blast SECONDS] [--wait-lost]\n"
               "       | udp-serve PORT | udp-blast ADDRESS PORT SECONDS\n");
  return 2;
}

int run(Task<Result<void>> task) {
  async::Runtime runtime;
  Result<void> outcome = runtime.block_on(std::move(task));
  if (!outcome) {
    say("error " + outcome.error().chain());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  std::signal(SIGPIPE, SIG_IGN);
  log::install(std::getenv("ZANDRO_LOG"));
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "exit") return run(run_exit(args[1]));
  if (args.size() >= 2 && args[0] == "client") {
    ClientOptions options{args[1]};
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--echo" && i + 1 < args.size()) {
        options.echo = static_cast<uint32_t>(std::stoul(args[++i]));
      } else if (args[i] == "--blast" && i + 1 < args.size()) {
        options.blast_seconds = std::stoi(args[++i]);
      } else if (args[i] == "--wait-lost") {
        options.wait_lost = true;
      } else {
        return usage();
      }
    }
    return run(run_client(options));
  }
  if (args.size() == 2 && args[0] == "udp-serve") return udp_serve(static_cast<uint16_t>(std::stoi(args[1])));
  if (args.size() == 4 && args[0] == "udp-blast") {
    return udp_blast(args[1].c_str(), static_cast<uint16_t>(std::stoi(args[2])), std::stoi(args[3]));
  }
  return usage();
} catch (const std::exception& e) {
  // A number that does not read as one.
  std::fprintf(stderr, "%s\n", e.what());
  return usage();
}
