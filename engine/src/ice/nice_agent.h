#pragma once

// One libnice agent with a single stream of one UDP component, and the
// handlers that turn its signals into lines, flags and datagrams for the
// asynchronous runtime. The handlers never wait for the runtime: they append
// to queues and update watched values, whichever thread libnice calls them on.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "async/asio.h"
#include "async/queue.h"
#include "async/watch.h"
#include "base/result.h"
#include "ice/candidate_kind.h"
#include "ice/connection_state.h"

// libnice's own type names, declared here so that users of this header need
// not see libnice's.
typedef struct _NiceAgent NiceAgent;          // NOLINT(bugprone-reserved-identifier)
typedef struct _NiceCandidate NiceCandidate;  // NOLINT(bugprone-reserved-identifier)

namespace zandro::ice {

using Endpoint = boost::asio::ip::udp::endpoint;
using Datagram = std::vector<uint8_t>;

struct StunServer {
  std::string address;  // an IP address: the agent does not resolve names
  uint16_t port = 0;
};

struct TurnServer {
  std::string address;
  uint16_t port = 0;
  std::string username;
  std::string password;
};

struct AgentSettings {
  std::optional<StunServer> stun;
  std::optional<TurnServer> turn;
  // Host candidates come from these addresses only.
  std::vector<boost::asio::ip::address_v4> candidate_addresses;
  // Gather and pair relayed candidates only.
  bool relay_only = false;
};

struct Credentials {
  std::string ufrag;
  std::string password;
};

struct SelectedPair {
  CandidateKind local_kind = CandidateKind::Unspecified;
  CandidateKind remote_kind = CandidateKind::Unspecified;
  Endpoint local;
  Endpoint remote;
};

// What the connection set-up waits for: a state that carries data and a
// selected pair to carry it on.
struct ConnectionProgress {
  IceState state = IceState::New;
  bool pair_selected = false;
};

// A candidate the agent has parsed, not yet given to it.
class RemoteCandidate {
 public:
  CandidateKind kind() const { return kind_; }
  const std::string& address() const { return address_; }

 private:
  friend class Agent;
  std::shared_ptr<NiceCandidate> native_;
  CandidateKind kind_ = CandidateKind::Unspecified;
  std::string address_;
};

namespace detail {
class Handlers;
}  // namespace detail

class Agent {
 public:
  // The receiving ends of what the handlers report: one line per gathered
  // local candidate and then "done"; the lost flag, raised when the
  // connection fails or is closed. Both close when the agent ends.
  struct Reports {
    async::QueueReceiver<std::string> local_lines;
    async::WatchReceiver<bool> lost;
  };

  static Result<std::pair<std::shared_ptr<Agent>, Reports>> create(const AgentSettings& settings);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Releases the libnice agent on its own thread; does not close it first.
  ~Agent();

  Credentials local_credentials() const;

  // Takes the ICE role and the peer's credentials; connectivity checks start
  // once candidates of both sides are known.
  Result<void> prepare(bool controlling, const Credentials& remote);
  Result<void> gather_candidates();

  // Parses one candidate line, "a=candidate:" prefix included.
  Result<RemoteCandidate> parse_candidate(const std::string& attribute) const;
  Result<void> add_remote_candidate(const RemoteCandidate& candidate);
  // The peer will send no more candidates: the agent may now give up on
  // pairs that failed.
  void peer_gathering_done();

  std::vector<CandidateKind> local_candidate_kinds() const;
  std::optional<SelectedPair> selected_pair() const;
  // The selected pair's remote address, read without a lock.
  std::optional<Endpoint> selected_remote() const;
  async::WatchReceiver<ConnectionProgress> progress() const { return progress_; }

  // Closes the agent, releasing its TURN allocations; reports Closed and
  // raises the lost flag. Fails only when the agent does not finish in time.
  Task<Result<void>> close();

  // Hands the first datagrams to the selected pair's socket without waiting:
  // the number taken (0 when the socket would block), or the agent's error.
  Result<size_t> send_nonblocking(std::span<const std::span<const uint8_t>> datagrams);
  // Waits for the next datagram received, then takes it and those queued
  // behind it, up to `max` in all, into `out`; false once receiving has
  // stopped and nothing is left.
  Task<bool> receive_some(std::vector<Datagram>& out, size_t max);
  // Ends receiving: queued datagrams are still delivered, then nothing.
  void stop_receiving();

 private:
  Agent(NiceAgent* agent, unsigned stream, std::shared_ptr<detail::Handlers> handlers,
        async::QueueReceiver<Datagram> received);

  NiceAgent* agent_;
  unsigned stream_;
  std::shared_ptr<detail::Handlers> handlers_;
  async::WatchReceiver<ConnectionProgress> progress_;
  async::QueueReceiver<Datagram> received_;
};

}  // namespace zandro::ice
