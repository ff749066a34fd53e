#include "ice/connect.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "async/task.h"
#include "diagnostics/log.h"
#include "ice/candidate_exchange.h"
#include "ice/nice_conn.h"
#include "ice/signalling.h"

namespace zandro::ice {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::atomic<Clock::time_point>;
using ConnResult = Result<std::shared_ptr<IceConn>>;

constexpr std::string_view log_target = "zandro_engine::ice";
constexpr size_t unbounded = std::numeric_limits<size_t>::max();
constexpr size_t remote_line_capacity = 128;
constexpr int controlling_timeout_seconds = 90;
constexpr int answered_timeout_seconds = 30;
constexpr int unanswered_timeout_seconds = 10;

// Everything the negotiation waits for arrives as one of these, from helper
// tasks that each own one source. Waiting on a single queue means that a line
// or a task's end, once taken from its source, is never lost to a race
// between sources.
struct Event {
  enum class Kind { wake, local_line, local_closed, remote_line, remote_closed, task_ended };
  Kind kind = Kind::wake;
  std::string line;
  Result<void> outcome;
};

using Events = async::QueueSender<Event>;

Task<Result<void>> forward_local_lines(std::shared_ptr<async::QueueReceiver<std::string>> lines, Events events) {
  while (true) {
    std::optional<std::string> line = co_await lines->receive();
    if (!line) {
      (void)events.try_send(Event{Event::Kind::local_closed, {}, {}});
      co_return success();
    }
    (void)events.try_send(Event{Event::Kind::local_line, std::move(*line), {}});
  }
}

Task<Result<void>> forward_remote_lines(async::QueueReceiver<std::string> lines, Events events) {
  while (true) {
    std::optional<std::string> line = co_await lines.receive();
    if (!line) {
      (void)events.try_send(Event{Event::Kind::remote_closed, {}, {}});
      co_return success();
    }
    (void)events.try_send(Event{Event::Kind::remote_line, std::move(*line), {}});
  }
}

Task<Result<void>> forward_task_ends(std::shared_ptr<async::TaskSet> tasks, Events events) {
  while (true) {
    std::optional<Result<void>> ended = co_await tasks->join_next();
    if (!ended) co_return success();
    (void)events.try_send(Event{Event::Kind::task_ended, {}, std::move(*ended)});
  }
}

Task<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(use_task);
}

// Wakes the negotiation whenever one of the conditions it polls may have
// changed: cancellation, the deadline, the lost flag, the agent's progress.
Task<Result<void>> watch_conditions(async::CancellationToken token, async::WatchReceiver<bool> lost,
                                    async::WatchReceiver<ConnectionProgress> progress,
                                    std::shared_ptr<Deadline> deadline, Events events) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto cancelled = token.cancelled();
    auto lost_changed = lost.changed();
    auto progressed = progress.changed();
    auto expired = sleep_until(deadline->load());
    co_await (std::move(cancelled) || std::move(lost_changed) || std::move(progressed) || std::move(expired));
    (void)events.try_send(Event{});
    if (token.is_cancelled() || lost.is_closed() || progress.is_closed() || Clock::now() >= deadline->load()) {
      co_return success();
    }
    (void)lost.borrow_and_update();
    (void)progress.borrow_and_update();
  }
}

// Waits until every task of the set has ended; the caller owns the set.
Task<void> drain(async::TaskSet& tasks) {
  while (true) {
    std::optional<Result<void>> ended = co_await tasks.join_next();
    if (!ended) co_return;
  }
}

struct Negotiation {
  IceAgent& agent;
  async::CancellationToken token;
  bool controlling;
  Clock::time_point start;
  int timeout_seconds;
  std::shared_ptr<Deadline> deadline;
  async::WatchReceiver<ConnectionProgress> progress;
  // To the publish task.
  async::QueueSender<std::string> local_lines;
  uint64_t remote_candidates = 0;
  // The local "done" has gone to the publish task, or the local lines ended.
  bool local_done = false;

  // The sources that need no event, in their fixed priority: cancellation,
  // the deadline, the lost flag, the agent's connection.
  std::optional<ConnResult> settled() {
    if (token.is_cancelled()) return ConnResult(Error("Connection canceled"));
    if (Clock::now() >= deadline->load()) {
      return ConnResult(Error("Peer connection timed out after " + std::to_string(timeout_seconds) + " seconds",
                              no_connection_error(remote_candidates)));
    }
    if (agent.lost.borrow_and_update() || agent.lost.is_closed()) {
      return ConnResult(no_connection_error(remote_candidates));
    }
    ConnectionProgress now = progress.get();
    bool carries_data = now.state == IceState::Connected || now.state == IceState::Completed;
    if (carries_data && now.pair_selected) return ConnResult(std::make_shared<NiceConn>(agent.ice_agent));
    return std::nullopt;
  }

  // Acts on one event from the helpers; the result when it ends the call.
  std::optional<ConnResult> handle(Event event) {
    switch (event.kind) {
      case Event::Kind::wake: break;
      case Event::Kind::local_line:
        if (local_done) break;
        if (event.line == end_of_candidates) {
          local_done = true;
          if (agent.turn_configured) check_relay_candidate();
        }
        if (local_lines.try_send(std::move(event.line)) == async::SendResult::closed) {
          return ConnResult(Error("Candidate publisher closed"));
        }
        break;
      case Event::Kind::local_closed: local_done = true; break;
      case Event::Kind::remote_line:
        if (auto added = agent.add_remote_candidate(event.line); !added) return ConnResult(std::move(added).error());
        ++remote_candidates;
        extend_deadline();
        break;
      case Event::Kind::remote_closed:
        // The fetch task has seen the peer's "done": failed pairs may now fail
        // the connection.
        agent.ice_agent->peer_gathering_done();
        break;
      case Event::Kind::task_ended:
        if (!event.outcome) return ConnResult(std::move(event.outcome).error());
        break;
    }
    return std::nullopt;
  }

  // A peer that answered gets the longer time, counted from the start.
  void extend_deadline() {
    if (controlling || timeout_seconds != unanswered_timeout_seconds) return;
    timeout_seconds = answered_timeout_seconds;
    deadline->store(start + std::chrono::seconds(timeout_seconds));
    LOG_DEBUG(log_target, "Peer responded; allowing time to complete ICE negotiation",
              log::number("seconds", timeout_seconds));
  }

  void check_relay_candidate() {
    for (CandidateKind kind : agent.ice_agent->local_candidate_kinds()) {
      if (kind == CandidateKind::Relay) return;
    }
    LOG_WARN(log_target, "Configured TURN server did not provide a local relay candidate");
  }

  uint64_t elapsed_ms() const {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  }

  void report(const ConnResult& result) {
    std::optional<SelectedPair> pair = agent.ice_agent->selected_pair();
    if (result && pair) {
      LOG_INFO(log_target, "ICE connection established", log::display("local_kind", name(pair->local_kind)),
               log::display("remote_kind", name(pair->remote_kind)), log::number("elapsed_ms", elapsed_ms()));
    }
    if (result) return;
    std::vector<CandidateKind> local = agent.ice_agent->local_candidate_kinds();
    auto relays = std::count(local.begin(), local.end(), CandidateKind::Relay);
    LOG_WARN(log_target, "ICE connection failed", log::number("remote_candidates", remote_candidates),
             log::number("local_candidates", local.size()), log::number("local_relay_candidates", relays),
             log::number("elapsed_ms", elapsed_ms()), log::display("error", result.error().chain()));
  }
};

// The peer text's candidate lines; a carriage return ending a line belongs
// to its separator.
std::vector<std::string_view> candidate_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() >= 12 && line.starts_with("a=candidate:")) lines.push_back(line);
  }
  return lines;
}

}  // namespace

Task<ConnResult> connect(api::Api broker, IceAgent& agent, api::RemotePeer peer, async::CancellationToken token,
                         bool controlling) {
  Result<Credentials> credentials = parse_remote_credentials(peer.local_description);
  if (!credentials) co_return std::move(credentials).error();
  uint64_t remote_candidates = 0;
  for (std::string_view line : candidate_lines(peer.local_description)) {
    if (auto added = agent.add_remote_candidate(line); !added) co_return std::move(added).error();
    ++remote_candidates;
  }

  api::Side own = controlling ? api::Side::exit_peer : api::Side::client;
  api::Side other = controlling ? api::Side::client : api::Side::exit_peer;
  if (auto prepared = agent.ice_agent->prepare(controlling, *credentials); !prepared) {
    co_return std::move(prepared).error();
  }
  if (auto gathering = agent.ice_agent->gather_candidates(); !gathering) co_return std::move(gathering).error();

  Clock::time_point start = Clock::now();
  int timeout_seconds = controlling_timeout_seconds;
  if (!controlling) timeout_seconds = remote_candidates > 0 ? answered_timeout_seconds : unanswered_timeout_seconds;
  auto deadline = std::make_shared<Deadline>(start + std::chrono::seconds(timeout_seconds));
  auto [local_sender, local_receiver] = async::make_queue<std::string>(unbounded);
  Negotiation negotiation{agent,
                          token,
                          controlling,
                          start,
                          timeout_seconds,
                          deadline,
                          agent.ice_agent->progress(),
                          std::move(local_sender),
                          remote_candidates};

  Executor workers = async::Runtime::current().worker_executor();
  auto candidate_tasks = std::make_shared<async::TaskSet>(workers);
  candidate_tasks->spawn(publish_local_candidates(broker, peer.uuid, own, std::move(local_receiver)));
  auto [remote_sender, remote_receiver] = async::make_queue<std::string>(remote_line_capacity);
  candidate_tasks->spawn(fetch_remote_candidates(broker, peer.uuid, other, std::move(remote_sender)));

  auto [event_sender, events] = async::make_queue<Event>(unbounded);
  async::TaskSet helpers(workers);
  helpers.spawn(forward_local_lines(agent.local_candidate_queue, event_sender));
  helpers.spawn(forward_remote_lines(std::move(remote_receiver), event_sender));
  helpers.spawn(forward_task_ends(candidate_tasks, event_sender));
  helpers.spawn(watch_conditions(token, agent.lost, agent.ice_agent->progress(), deadline, std::move(event_sender)));

  std::optional<ConnResult> result;
  while (!(result = negotiation.settled())) {
    std::optional<Event> event = co_await events.receive();
    // Every helper has ended, which the watcher does only once a condition
    // above holds; should none, nothing is left that could connect.
    if (!event) {
      result = negotiation.settled().value_or(ConnResult(no_connection_error(negotiation.remote_candidates)));
      break;
    }
    // A condition that became true meanwhile outranks the event.
    if ((result = negotiation.settled())) break;
    result = negotiation.handle(std::move(*event));
    if (result) break;
  }

  helpers.abort_all();
  co_await drain(helpers);
  candidate_tasks->abort_all();
  co_await drain(*candidate_tasks);

  negotiation.report(*result);
  co_return std::move(*result);
}

}  // namespace zandro::ice
