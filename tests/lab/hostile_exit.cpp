// An exit peer that lies, for the lab's hostile-peer cases: it offers itself
// through the broker and takes one client as an exit peer does, but relays
// nothing. Instead it puts into the link what its standard input asks for,
// one line each:
//
//   udp SOURCE SPORT DPORT TEXT
//       one UDP datagram carrying TEXT from SOURCE:SPORT to the client's
//       tunnel address (the one it gave the broker), port DPORT
//
//   hostile_exit BROKER_URL
//
// It reports on standard output, one line per event: "connected
// tunnel=ADDRESS", "sent N" for each line (N its datagram's length), "lost
// ERROR" when the link goes, "error ERROR" for anything else that ends it.
// What the client sends is read and thrown away.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/endpoints.h"
#include "async/runtime.h"
#include "async/task.h"
#include "diagnostics/log.h"
#include "ice/connect.h"
#include "ice/ice_agent.h"
#include "ice/signalling.h"
#include "support/recv_one.h"

namespace {

using namespace zandro;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

uint16_t checksum(const std::vector<uint8_t>& bytes, size_t from, size_t length, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += (bytes[from + i] << 8) | bytes[from + i + 1];
  if (length % 2) sum += bytes[from + length - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<uint8_t>(value);
}

// A whole IPv4 packet with a correct header and UDP checksum.
std::vector<uint8_t> udp_packet(in_addr source, uint16_t sport, in_addr destination, uint16_t dport,
                                const std::string& text) {
  size_t udp_length = 8 + text.size();
  std::vector<uint8_t> p(20 + udp_length);
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  std::memcpy(&p[12], &source, 4);
  std::memcpy(&p[16], &destination, 4);
  put16(p, 10, checksum(p, 0, 20));
  put16(p, 20, sport);
  put16(p, 22, dport);
  put16(p, 24, static_cast<uint16_t>(udp_length));
  std::memcpy(&p[28], text.data(), text.size());
  // The pseudo-header: both addresses, the protocol and the UDP length.
  uint32_t pseudo = IPPROTO_UDP + static_cast<uint32_t>(udp_length);
  for (size_t i = 12; i < 20; i += 2) pseudo += (p[i] << 8) | p[i + 1];
  uint16_t sum = checksum(p, 20, udp_length, pseudo);
  put16(p, 26, sum == 0 ? 0xffff : sum);
  return p;
}

std::optional<std::vector<uint8_t>> packet_for(const std::string& line, in_addr tunnel) {
  std::istringstream words(line);
  std::string kind, source;
  unsigned sport = 0, dport = 0;
  std::string text;
  if (!(words >> kind >> source >> sport >> dport >> text) || kind != "udp" || sport > 65535 || dport > 65535) {
    return std::nullopt;
  }
  in_addr from{};
  if (::inet_pton(AF_INET, source.c_str(), &from) != 1) return std::nullopt;
  return udp_packet(from, static_cast<uint16_t>(sport), tunnel, static_cast<uint16_t>(dport), text);
}

Task<Result<void>> obey(std::shared_ptr<ice::IceConn> conn, in_addr tunnel) {
  while (true) {
    auto reading = async::run_blocking([]() -> std::optional<std::string> {
      std::string line;
      if (!std::getline(std::cin, line)) return std::nullopt;
      return line;
    });
    std::optional<std::string> line = co_await std::move(reading);
    if (!line) co_return success();
    std::optional<std::vector<uint8_t>> packet = packet_for(*line, tunnel);
    if (!packet) {
      say("unreadable " + *line);
      continue;
    }
    auto sending = conn->send(*packet);
    Result<size_t> sent = co_await std::move(sending);
    if (!sent) co_return std::move(sent).error();
    say("sent " + std::to_string(*sent));
  }
}

Task<Result<void>> drain(std::shared_ptr<ice::IceConn> conn) {
  std::vector<uint8_t> buffer(65536);
  while (true) {
    auto receiving = test_support::recv_one(*conn, buffer);
    Result<size_t> n = co_await std::move(receiving);
    if (!n) co_return std::move(n).error();
  }
}

Task<Result<void>> run(std::string broker_url) {
  using namespace asio::experimental::awaitable_operators;
  api::Api api = CO_TRY(api::Api::create(broker_url));
  auto making = ice::new_agent(api);
  Result<ice::IceAgent> agent = co_await std::move(making);
  if (!agent) co_return std::move(agent).error();
  auto listening = api::listen(api, ice::local_description(*agent));
  Result<api::RemotePeer> client = co_await std::move(listening);
  if (!client) co_return std::move(client).error();
  in_addr tunnel{};
  if (::inet_pton(AF_INET, client->local_ip.c_str(), &tunnel) != 1) {
    co_return Error("the client gave no tunnel address: " + client->local_ip);
  }
  auto connecting = ice::connect(api, *agent, *client, async::CancellationToken(), true);
  Result<std::shared_ptr<ice::IceConn>> conn = co_await std::move(connecting);
  if (!conn) co_return std::move(conn).error();
  say("connected tunnel=" + client->local_ip);
  auto obeying = obey(*conn, tunnel);
  auto draining = drain(*conn);
  auto losing = ice::wait_connection_lost(agent->lost);
  auto ended = co_await (std::move(obeying) || std::move(draining) || std::move(losing));
  if (ended.index() == 2) say("lost " + std::get<2>(ended).chain());
  co_await ice::close_agent(*agent);
  co_return success();
}

}  // namespace

int main(int argc, char** argv) try {
  std::signal(SIGPIPE, SIG_IGN);
  log::install(std::getenv("ZANDRO_LOG"));
  if (argc != 2) {
    std::fprintf(stderr, "usage: hostile_exit BROKER_URL\n");
    return 2;
  }
  async::Runtime runtime;
  Result<void> outcome = runtime.block_on(run(argv[1]));
  if (!outcome) {
    say("error " + outcome.error().chain());
    return 1;
  }
  return 0;
} catch (const std::exception& e) {
  say(std::string("error ") + e.what());
  return 1;
}
