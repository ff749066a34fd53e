// One side of an ICE link for the lab and the benchmark, negotiated through
// a broker exactly as the peer sessions do, or a plain UDP socket to compare
// against. It reports on standard output, one line per event:
//
//   ice_probe exit BROKER_URL
//       offers itself, accepts one client, then serves datagrams until the
//       link is lost ("lost ERROR").
//   ice_probe client BROKER_URL [--echo N] [BLAST] [--wait-lost]
//       takes an exit peer, echoes N numbered datagrams through it, blasts
//       datagrams at it, then waits for the link to be lost.
//   ice_probe udp-serve PORT
//   ice_probe udp-blast ADDRESS PORT BLAST
//       the same serving and blasting over a plain UDP socket.
//
// BLAST is any of `--blast SECONDS` with `--rate N` (N datagrams a second,
// paced; 0 or none: as fast as the path takes them), and `--steps`: further
// steps read from standard input, a line "RATE SECONDS" each, until its end.
// Every step is reported as "blast rate=… sent=… received=… seconds=… size=…",
// `received` counted by the receiver. One link serves all the steps, so a
// rate search costs one ICE negotiation.
//
// Datagrams start with a tag: 'E' is echoed, 'B' and a step number (8 bytes)
// is counted, 'R' and a step number asks for that step's count and is
// answered with 'R', the step number and the count (8 bytes each).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
#include "support/recv_one.h"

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

// A blast step: `rate` datagrams a second, or as many as the path takes when
// 0, for `seconds`.
struct Step {
  double rate = 0;
  double seconds = 0;
};

bool valid(const Step& step) {
  return step.rate >= 0 && step.rate <= 1e8 && step.seconds > 0 && step.seconds <= 3600;
}

std::optional<Step> parse_step(const std::string& line) {
  std::istringstream in(line);
  Step step;
  std::string extra;
  if (!(in >> step.rate >> step.seconds) || (in >> extra) || !valid(step)) return std::nullopt;
  return step;
}

// The steps to blast: the one on the command line, then those read from
// standard input.
struct BlastPlan {
  std::optional<double> seconds;
  double rate = 0;
  bool from_input = false;

  // Takes args[i], and its value, when it is a blast option.
  bool take(const std::vector<std::string>& args, size_t& i) {
    if (args[i] == "--blast" && i + 1 < args.size()) {
      seconds = std::stod(args[++i]);
    } else if (args[i] == "--rate" && i + 1 < args.size()) {
      rate = std::stod(args[++i]);
    } else if (args[i] == "--steps") {
      from_input = true;
    } else {
      return false;
    }
    return true;
  }

  bool any() const { return seconds || from_input; }
  bool well_formed() const { return !seconds || valid(Step{rate, *seconds}); }

  // The next step, or nothing once standard input has ended. Blocks.
  std::optional<Step> next() {
    if (seconds) {
      Step step{rate, *seconds};
      seconds.reset();
      return step;
    }
    std::string line;
    while (from_input && std::getline(std::cin, line)) {
      if (auto step = parse_step(line)) return step;
      say("bad step " + line);
    }
    return std::nullopt;
  }
};

struct StepOutcome {
  uint64_t sent = 0;
  uint64_t received = 0;
  double seconds = 0;
};

std::string blast_line(const Step& step, const StepOutcome& outcome) {
  return "blast rate=" + std::to_string(static_cast<uint64_t>(step.rate)) + " sent=" + std::to_string(outcome.sent) +
         " received=" + std::to_string(outcome.received) + " seconds=" + std::to_string(outcome.seconds) +
         " size=" + std::to_string(datagram_size);
}

Clock::duration seconds_as_duration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Step numbers start at random, so that two blasters at one server never
// share one.
uint64_t first_step_number() {
  std::random_device device;
  return (uint64_t{device()} << 32) | device();
}

std::vector<uint8_t> tagged(char tag, std::initializer_list<uint64_t> words, size_t size) {
  std::vector<uint8_t> bytes(size, 0x5a);
  bytes[0] = static_cast<uint8_t>(tag);
  size_t at = 1;
  for (uint64_t word : words) {
    std::memcpy(bytes.data() + at, &word, sizeof word);
    at += sizeof word;
  }
  return bytes;
}

std::vector<uint8_t> blast_datagram(uint64_t step) {
  return tagged('B', {step}, datagram_size);
}

std::vector<uint8_t> count_request(uint64_t step) {
  return tagged('R', {step}, 1 + sizeof step);
}

uint64_t word_at(std::span<const uint8_t> bytes, size_t at) {
  uint64_t word;
  std::memcpy(&word, bytes.data() + at, sizeof word);
  return word;
}

// The count in `answer` if it answers the request for `step`.
std::optional<uint64_t> count_in(std::span<const uint8_t> answer, uint64_t step) {
  if (answer.size() != 17 || answer[0] != 'R' || word_at(answer, 1) != step) return std::nullopt;
  return word_at(answer, 9);
}

// Sends datagrams at a steady rate against the monotonic clock. A datagram
// waits up to batch_gap for others to share its system call, so a high rate
// goes out in small batches and a low one still evenly; a sender that falls
// behind (descheduled) does not catch up in one burst, which the path would
// drop, and sends fewer instead.
class Pacer {
 public:
  Pacer(double rate, size_t largest, Clock::time_point start)
      : rate_(rate),
        largest_(largest),
        smallest_(std::clamp(rate * batch_gap, 1.0, static_cast<double>(largest))),
        start_(start) {}

  // How many datagrams to send at `now`: none when it is too early, in which
  // case look again at next_look().
  size_t due(Clock::time_point now) {
    if (rate_ == 0) return largest_;
    double owed = rate_ * std::chrono::duration<double>(now - start_).count() - sent_;
    double most_owed = 2.0 * static_cast<double>(largest_);
    if (owed > most_owed) {
      start_ += seconds_as_duration((owed - most_owed) / rate_);
      owed = most_owed;
    }
    if (owed < smallest_) return 0;
    return std::min(static_cast<size_t>(owed), largest_);
  }

  Clock::time_point next_look() const { return start_ + seconds_as_duration((sent_ + smallest_) / rate_); }

  void sent(size_t n) { sent_ += static_cast<double>(n); }

 private:
  // The longest a datagram waits for others to share its batch.
  static constexpr double batch_gap = 50e-6;
  double rate_;
  size_t largest_;
  double smallest_;
  Clock::time_point start_;
  double sent_ = 0;
};

// Waits shorter than this are spun through: a timer wakes too late for them.
constexpr auto shortest_sleep = 1ms;
// Datagrams still on their way when a step ends are counted if they arrive
// within this.
constexpr auto drain_time = 250ms;

// The answer to one served datagram, if it has one.
struct Server {
  // 'B' counts of the latest steps, newest last. Kept by step so that a
  // datagram arriving late never adds to the next step's count, and a request
  // repeated because its answer was lost gets the same answer.
  std::deque<std::pair<uint64_t, uint64_t>> counts;
  static constexpr size_t steps_kept = 16;

  uint64_t* count_of(uint64_t step) {
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
      if (it->first == step) return &it->second;
    }
    return nullptr;
  }

  std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> datagram) {
    if (datagram.empty()) return std::nullopt;
    switch (datagram[0]) {
      case 'E': return std::vector<uint8_t>(datagram.begin(), datagram.end());
      case 'B': {
        if (datagram.size() < 9) return std::nullopt;
        uint64_t step = word_at(datagram, 1);
        if (uint64_t* count = count_of(step)) {
          ++*count;
        } else {
          counts.emplace_back(step, 1);
          if (counts.size() > steps_kept) counts.pop_front();
        }
        return std::nullopt;
      }
      case 'R': {
        if (datagram.size() != 9) return std::nullopt;
        uint64_t step = word_at(datagram, 1);
        uint64_t* count = count_of(step);
        return tagged('R', {step, count ? *count : 0}, 17);
      }
      default: return std::nullopt;
    }
  }
};

Task<Result<void>> serve(std::shared_ptr<ice::IceConn> conn) {
  Server server;
  std::vector<uint8_t> buffer(2048);
  while (true) {
    auto receiving = test_support::recv_one(*conn, buffer);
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
  auto receiving = async::with_timeout(limit, test_support::recv_one(*conn, buffer));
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

// One step over the ICE link, counted by the exit peer.
Task<Result<StepOutcome>> blast_step(std::shared_ptr<ice::IceConn> conn, uint64_t number, Step step) {
  std::vector<uint8_t> payload = blast_datagram(number);
  std::vector<std::span<const uint8_t>> batch(batch_size, std::span<const uint8_t>(payload));
  auto executor = co_await asio::this_coro::executor;
  StepOutcome outcome;
  auto start = Clock::now();
  auto end = start + seconds_as_duration(step.seconds);
  Pacer pacer(step.rate, batch_size, start);
  for (auto now = start; now < end; now = Clock::now()) {
    size_t due = pacer.due(now);
    if (due == 0) {
      auto wait = std::min(pacer.next_look(), end) - now;
      if (wait >= shortest_sleep) {
        co_await async::sleep_for(wait);
      } else {
        co_await asio::post(executor, use_task);
      }
      continue;
    }
    auto sending = conn->send_batch(std::span<const std::span<const uint8_t>>(batch).first(due));
    Result<void> sent = co_await std::move(sending);
    if (!sent) co_return std::move(sent).error();
    pacer.sent(due);
    outcome.sent += due;
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_await async::sleep_for(drain_time);
  std::vector<uint8_t> buffer(2048);
  std::vector<uint8_t> ask = count_request(number);
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto asking = conn->send(ask);
    Result<size_t> asked = co_await std::move(asking);
    if (!asked) co_return std::move(asked).error();
    while (true) {
      auto receiving = recv_within(conn, buffer, 500ms);
      Result<size_t> n = co_await std::move(receiving);
      if (!n) break;
      if (auto count = count_in(std::span<const uint8_t>(buffer.data(), *n), number)) {
        outcome.received = *count;
        co_return outcome;
      }
    }
  }
  co_return Error("the exit peer never reported its count");
}

Task<Result<void>> blast(std::shared_ptr<ice::IceConn> conn, std::shared_ptr<BlastPlan> plan) {
  for (uint64_t number = first_step_number();; ++number) {
    auto reading = async::run_blocking([plan] { return plan->next(); });
    std::optional<Step> step = co_await std::move(reading);
    if (!step) co_return success();
    auto blasting = blast_step(conn, number, *step);
    Result<StepOutcome> outcome = co_await std::move(blasting);
    if (!outcome) co_return std::move(outcome).error();
    say(blast_line(*step, *outcome));
  }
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
  BlastPlan blast;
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
  if (options.blast.any()) {
    auto blasting = blast(conn, std::make_shared<BlastPlan>(options.blast));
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

// How long the plain server polls after its last datagram before it sleeps.
constexpr auto server_poll_time = 10ms;

int udp_serve(uint16_t port) {
  int fd = udp_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::perror("bind"), 1;
  say("listening");
  Server server;
  std::vector<uint8_t> buffer(2048);
  std::optional<Clock::time_point> idle_since;
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // A receiver that sleeps whenever it has caught up is woken for nearly
    // every datagram, and the wake-up is paid on the sender's core, where the
    // whole path's forwarding runs too: the plain pair would then measure
    // wake-ups rather than the path. So it polls while datagrams keep coming.
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!idle_since) idle_since = Clock::now();
      if (Clock::now() - *idle_since < server_poll_time) continue;
      n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    }
    if (n < 0) continue;
    idle_since.reset();
    auto answer = server.answer(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
    if (answer) ::sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// One step over the plain socket, counted by the server; nothing when it
// never answers.
std::optional<StepOutcome> udp_step(int fd, uint64_t number, Step step) {
  std::vector<uint8_t> payload = blast_datagram(number);
  std::vector<iovec> vectors(batch_size, iovec{payload.data(), payload.size()});
  std::vector<mmsghdr> messages(batch_size);
  for (size_t i = 0; i < batch_size; ++i) {
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  StepOutcome outcome;
  auto start = Clock::now();
  auto end = start + seconds_as_duration(step.seconds);
  Pacer pacer(step.rate, batch_size, start);
  for (auto now = start; now < end; now = Clock::now()) {
    size_t due = pacer.due(now);
    if (due == 0) {
      auto wait = std::min(pacer.next_look(), end) - now;
      if (wait >= shortest_sleep) std::this_thread::sleep_for(wait);
      continue;
    }
    int n = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(due), 0);
    if (n <= 0) continue;
    pacer.sent(static_cast<size_t>(n));
    outcome.sent += static_cast<uint64_t>(n);
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(drain_time);
  std::vector<uint8_t> ask = count_request(number);
  std::vector<uint8_t> buffer(2048);
  for (int attempt = 0; attempt < 20; ++attempt) {
    ::send(fd, ask.data(), ask.size(), 0);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    if (auto count = count_in(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), number)) {
      outcome.received = *count;
      return outcome;
    }
  }
  return std::nullopt;
}

int udp_blast(const char* host, uint16_t port, BlastPlan plan) {
  int fd = udp_socket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) return std::fprintf(stderr, "bad address\n"), 2;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::perror("connect"), 1;
  timeval limit{0, 500000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (uint64_t number = first_step_number();; ++number) {
    std::optional<Step> step = plan.next();
    if (!step) return 0;
    std::optional<StepOutcome> outcome = udp_step(fd, number, *step);
    if (!outcome) {
      std::fprintf(stderr, "the server never reported its count\n");
      return 1;
    }
    say(blast_line(*step, *outcome));
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: ice_probe exit URL | client URL [--echo N] [BLAST] [--wait-lost]\n"
               "       | udp-serve PORT | udp-blast ADDRESS PORT BLAST\n"
               "BLAST: [--blast SECONDS [--rate DATAGRAMS_A_SECOND]] [--steps]\n");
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
    ClientOptions options;
    options.broker_url = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--echo" && i + 1 < args.size()) {
        options.echo = static_cast<uint32_t>(std::stoul(args[++i]));
      } else if (options.blast.take(args, i)) {
        continue;
      } else if (args[i] == "--wait-lost") {
        options.wait_lost = true;
      } else {
        return usage();
      }
    }
    if (!options.blast.well_formed()) return usage();
    return run(run_client(options));
  }
  if (args.size() == 2 && args[0] == "udp-serve") return udp_serve(static_cast<uint16_t>(std::stoi(args[1])));
  if (args.size() >= 3 && args[0] == "udp-blast") {
    BlastPlan plan;
    for (size_t i = 3; i < args.size(); ++i) {
      if (!plan.take(args, i)) return usage();
    }
    if (!plan.any() || !plan.well_formed()) return usage();
    return udp_blast(args[1].c_str(), static_cast<uint16_t>(std::stoi(args[2])), plan);
  }
  return usage();
} catch (const std::exception& e) {
  // A number that does not read as one.
  std::fprintf(stderr, "%s\n", e.what());
  return usage();
}
