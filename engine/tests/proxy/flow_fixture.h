#pragma once

// What the flow relays' tests stand on: a real stack that the test feeds as
// the client, real destinations on the loopback interface, and the session
// journal read back record by record.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.h"
#include "async/timeout.h"
#include "audit/journal_fixture.h"
#include "base/fd.h"
#include "json/parse.h"
#include "netstack/stack.h"
#include "netstack/tcp_segment.h"
#include "packet/bytes.h"
#include "packet/checksum.h"
#include "packet/ipv4.h"
#include "support/next_packet.h"

namespace zandro::proxy::testing {

using namespace std::chrono_literals;

inline constexpr uint32_t client_ip = 0x0a9b0008;    // 10.155.0.8
inline constexpr uint32_t loopback_ip = 0x7f000001;  // 127.0.0.1

// How long any one wait may take before the test fails instead of hanging.
inline constexpr auto guard = 20s;

// Polls `done` until it holds; false once the guard has run out.
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A task's own result, or why it has none (it failed, or the guard ran out).
inline Result<void> join(async::JoinHandle<Result<void>>& task) {
  auto joined = async::Runtime::current().block_on(async::with_timeout(guard, task.join()));
  if (!joined) return std::move(joined).error();
  return std::move(*joined);
}

inline std::vector<uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + salt + (i >> 8));
  return v;
}

// ---- The journal ------------------------------------------------------------

// One flow record, its fields as the journal wrote them (text, numbers and
// null as their JSON text).
struct FlowRecord {
  std::string event;
  std::string outcome;
  std::string flow_id;
  std::string protocol;
  std::string source;
  std::string destination;
  std::string egress_local;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

class SessionJournal : public audit::testing::JournalTest {
 public:
  explicit SessionJournal(uint64_t max_bytes = audit::default_max_bytes)
      : journal(open(365, max_bytes)), session(begin()) {}

  // The flow records written so far, in order.
  std::vector<FlowRecord> flows() const {
    std::vector<FlowRecord> out;
    std::string text = audit::testing::read_file(file("2026-12-15.jsonl"));
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto value = json::parse(std::string_view(text).substr(start, end - start));
      if (!value) continue;
      std::map<std::string, const json::Value*> fields;
      for (const auto& member : value->members) fields[member.key] = &member.value;
      auto text_of = [&](const char* key) -> std::string {
        auto it = fields.find(key);
        if (it == fields.end()) return "";
        return it->second->kind == json::Kind::null ? "null" : it->second->text;
      };
      FlowRecord record{text_of("event"),  text_of("outcome"),     text_of("flow_id"),     text_of("protocol"),
                        text_of("source"), text_of("destination"), text_of("egress_local")};
      if (record.flow_id.empty()) continue;
      record.bytes_sent = std::stoull(text_of("bytes_sent"));
      record.bytes_received = std::stoull(text_of("bytes_received"));
      out.push_back(std::move(record));
    }
    return out;
  }

  std::vector<FlowRecord> with(std::string_view event, std::string_view outcome = "") const {
    std::vector<FlowRecord> out;
    for (auto& r : flows()) {
      if (r.event == event && (outcome.empty() || r.outcome == outcome)) out.push_back(std::move(r));
    }
    return out;
  }

  std::vector<FlowRecord> of_flow(const std::string& flow_id) const {
    std::vector<FlowRecord> out;
    for (auto& r : flows()) {
      if (r.flow_id == flow_id) out.push_back(std::move(r));
    }
    return out;
  }

  // Waits until at least `n` records of the event (and outcome) are written.
  bool wait_for(size_t n, std::string_view event, std::string_view outcome = "") const {
    return eventually([&] { return with(event, outcome).size() >= n; });
  }

  std::shared_ptr<audit::AuditJournal> journal;
  std::shared_ptr<audit::AuditSession> session;

 private:
  std::shared_ptr<audit::AuditSession> begin() {
    auto begun = audit::AuditJournal::begin_session(journal, audit::testing::client());
    if (!begun) throw std::runtime_error(begun.error().chain());
    return *begun;
  }
};

// The size of a session's first record, for a journal that can hold that
// record and no flow record after it.
inline uint64_t session_start_size() {
  SessionJournal probe;
  return audit::testing::read_file(probe.file("2026-12-15.jsonl")).size();
}

// ---- The stack, fed as the client -------------------------------------------

struct Segment {
  uint8_t flags = 0;
  uint32_t seq = 0;
  std::vector<uint8_t> payload;
  bool has(uint8_t flag) const { return (flags & flag) != 0; }
};

class ClientStack {
 public:
  ClientStack() : stack(build()), runner_(async::spawn(stack.runner.run())) {}
  ~ClientStack() { runner_.abort(); }

  void put(std::span<const uint8_t> packet) { ASSERT_TRUE(stack.input.put(packet).ok()); }

  // The next TCP segment the stack sent to the client's `port`; nothing
  // once the guard has run out.
  std::optional<Segment> next_for(uint16_t port) {
    while (inbox_[port].empty()) {
      auto packet = async::Runtime::current().block_on(async::with_timeout(guard, next_output(stack.output)));
      if (!packet) return std::nullopt;
      auto ip = packet::parse_ipv4(*packet);
      if (!ip || ip->protocol != packet::protocol_tcp) continue;
      auto tcp = netstack::parse_tcp(std::span<const uint8_t>(*packet).subspan(ip->header_length), ip->source,
                                     ip->destination);
      if (!tcp) continue;
      inbox_[tcp->destination_port].push_back({tcp->flags, tcp->seq, {tcp->payload.begin(), tcp->payload.end()}});
    }
    Segment s = std::move(inbox_[port].front());
    inbox_[port].erase(inbox_[port].begin());
    return s;
  }

  netstack::Stack stack;

 private:
  static netstack::Stack build() {
    auto built = netstack::build(netstack::Settings{});
    if (!built) throw std::runtime_error(built.error().chain());
    return std::move(*built);
  }

  static Task<Result<std::vector<uint8_t>>> next_output(netstack::StackOutput& output) {
    auto next = co_await test_support::next_packet(output);
    if (!next) co_return Error("the stack is gone");
    co_return std::move(*next);
  }

  async::JoinHandle<Result<void>> runner_;
  std::map<uint16_t, std::vector<Segment>> inbox_;
};

// One TCP connection that the client opens through the stack.
class ClientConnection {
 public:
  ClientConnection(ClientStack& stack, uint16_t port, netstack::SocketAddress destination)
      : stack_(stack), port_(port), destination_(destination) {}

  // The three-way handshake; true once the stack has answered the SYN.
  bool open() {
    netstack::TcpOptions options;
    options.add_mss(1460);
    options.add_window_scale(7);
    put(netstack::tcp_flag::syn, {}, options);
    seq_ += 1;
    auto syn_ack = stack_.next_for(port_);
    if (!syn_ack || !syn_ack->has(netstack::tcp_flag::syn)) return false;
    ack_ = syn_ack->seq + 1;
    put(netstack::tcp_flag::ack);
    return true;
  }

  void send(std::span<const uint8_t> data) {
    for (size_t at = 0; at < data.size(); at += 1000) {
      auto piece = data.subspan(at, std::min<size_t>(1000, data.size() - at));
      put(netstack::tcp_flag::ack | netstack::tcp_flag::psh, piece);
      seq_ += static_cast<uint32_t>(piece.size());
    }
  }

  // FIN: the client has nothing more to send, and goes on reading.
  void close() {
    put(netstack::tcp_flag::ack | netstack::tcp_flag::fin);
    seq_ += 1;
  }

  struct Answer {
    std::vector<uint8_t> data;
    bool fin = false;
    bool reset = false;
  };

  // Everything the stack sends up to its FIN (or a reset), each segment
  // acknowledged as it comes.
  Answer read_to_end() {
    Answer answer;
    while (auto s = stack_.next_for(port_)) {
      if (s->has(netstack::tcp_flag::rst)) {
        answer.reset = true;
        break;
      }
      if (s->seq == ack_) {
        answer.data.insert(answer.data.end(), s->payload.begin(), s->payload.end());
        ack_ += static_cast<uint32_t>(s->payload.size());
        if (s->has(netstack::tcp_flag::fin)) ack_ += 1;
      }
      put(netstack::tcp_flag::ack);
      if (s->has(netstack::tcp_flag::fin) && s->seq + s->payload.size() + 1 == ack_) {
        answer.fin = true;
        break;
      }
    }
    return answer;
  }

 private:
  void put(uint8_t flags, std::span<const uint8_t> payload = {}, const netstack::TcpOptions& options = {}) {
    netstack::TcpHeader h{client_ip, destination_.address, port_, destination_.port, seq_, ack_, flags, 65535};
    stack_.put(netstack::build_tcp_packet(h, options, payload, 1));
  }

  ClientStack& stack_;
  uint16_t port_;
  netstack::SocketAddress destination_;
  uint32_t seq_ = 1000;
  uint32_t ack_ = 0;
};

// A UDP datagram from the client, as the client's own stack would send it.
inline std::vector<uint8_t> client_datagram(netstack::SocketAddress source, netstack::SocketAddress destination,
                                            std::span<const uint8_t> payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  packet::store16(&p[2], static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = packet::protocol_udp;
  packet::store32(&p[12], source.address);
  packet::store32(&p[16], destination.address);
  packet::store16(&p[10], packet::internet_checksum(std::span<const uint8_t>(p).first(20)));
  packet::store16(&p[20], source.port);
  packet::store16(&p[22], destination.port);
  packet::store16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  uint16_t sum = packet::transport_checksum(source.address, destination.address, packet::protocol_udp,
                                            std::span<const uint8_t>(p).subspan(20));
  packet::store16(&p[26], sum == 0 ? 0xffff : sum);
  return p;
}

// ---- Destinations on the loopback interface ---------------------------------

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(loopback_ip);
  a.sin_port = htons(port);
  return a;
}

inline Fd bound_socket(int type) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in a = loopback(0);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  return fd;
}

inline uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline uint16_t peer_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// A port on the loopback interface where nothing listens.
inline uint16_t closed_port(int type) {
  return local_port(bound_socket(type).get());
}

class TcpDestination {
 public:
  TcpDestination() : fd_(bound_socket(SOCK_STREAM)) { ::listen(fd_.get(), 16); }

  netstack::SocketAddress address() const { return {loopback_ip, local_port(fd_.get())}; }

  // The next connection the relay made; an empty Fd once the guard has run out.
  Fd accept() const {
    if (!readable(fd_.get(), std::chrono::duration_cast<std::chrono::milliseconds>(guard))) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  // Whether a connection waits to be accepted right now.
  bool has_pending() const { return readable(fd_.get(), 0ms); }

 private:
  Fd fd_;
};

// Everything up to the peer's FIN; nothing if the guard runs out first.
inline std::optional<std::vector<uint8_t>> read_to_eof(int fd) {
  std::vector<uint8_t> all;
  uint8_t buffer[4096];
  while (readable(fd, std::chrono::duration_cast<std::chrono::milliseconds>(guard))) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return all;
    all.insert(all.end(), buffer, buffer + n);
  }
  return std::nullopt;
}

inline bool write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

class UdpDestination {
 public:
  UdpDestination() : fd_(bound_socket(SOCK_DGRAM)) {}

  netstack::SocketAddress address() const { return {loopback_ip, local_port(fd_.get())}; }

  struct Datagram {
    std::vector<uint8_t> payload;
    uint16_t from_port = 0;
  };
  // The next datagram; nothing once the guard has run out.
  std::optional<Datagram> receive() const {
    if (!readable(fd_.get(), std::chrono::duration_cast<std::chrono::milliseconds>(guard))) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return Datagram{std::move(buffer), ntohs(from.sin_port)};
  }
  bool has_pending() const { return readable(fd_.get(), 0ms); }

  void send_to(uint16_t port, std::span<const uint8_t> payload) const {
    sockaddr_in to = loopback(port);
    ASSERT_EQ(::sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
  }

 private:
  Fd fd_;
};

}  // namespace zandro::proxy::testing
