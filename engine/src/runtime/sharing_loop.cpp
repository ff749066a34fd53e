#include "runtime/sharing_loop.h"

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "api/endpoints.h"
#include "async/first_of.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "audit/session.h"
#include "base/random.h"
#include "diagnostics/log.h"
#include "ice/ice_agent.h"
#include "ice/signalling.h"
#include "net/ip_address.h"

namespace zandro::runtime {

namespace {

constexpr std::string_view log_target = "zandro_engine::runtime";

// What ends a pass: nothing (the next pass follows), or the loop's result.
using PassEnd = std::optional<Result<void>>;

Error storage_unavailable() {
  return Error("Audit storage unavailable");
}

// The source to act on among those a wait found ready together, tried in
// turn from a random one, so that none of them has priority.
template <size_t N>
size_t pick_ready(const std::array<bool, N>& ready) {
  size_t start = fast_random_below(N);
  for (size_t i = 0; i < N; ++i) {
    if (ready[(start + i) % N]) return (start + i) % N;
  }
  return N;
}

Task<void> forever() {
  async::CancellationToken never_cancelled;
  auto never = never_cancelled.cancelled();
  co_await std::move(never);
}

class SharingLoop {
 public:
  SharingLoop(SharingParams params, async::TaskSet& clients) : p_(std::move(params)), clients_(clients) {}

  Task<Result<void>> run() {
    while (true) {
      if (p_.failure.is_cancelled()) co_return Error("Audit storage unavailable; sharing stopped");
      publish_peers();
      PassEnd end;
      if (clients_.size() >= max_client_sessions) {
        auto waiting = wait_for_free_slot();
        end = co_await std::move(waiting);
      } else {
        auto offering = offer();
        end = co_await std::move(offering);
      }
      if (end) co_return std::move(*end);
    }
  }

 private:
  // Also when nothing changed: each pass shows it is still alive.
  void publish_peers() {
    uint64_t peers = clients_.size();
    p_.status.modify([&](api::Status& s) { s.peers = peers; });
  }

  Task<PassEnd> wait_for_free_slot() {
    auto waiting = async::first_of(p_.cancel.cancelled(), p_.failure.cancelled(), clients_.join_next());
    auto [cancelled, failed, ended] = co_await std::move(waiting);
    switch (pick_ready<3>({cancelled.has_value(), failed.has_value(), ended.has_value()})) {
      case 0: co_return success();
      case 1: co_return storage_unavailable();
      default: co_return std::nullopt;  // the session's outcome is its own business
    }
  }

  // One offer: an agent, its description through the listen call, and what
  // the broker answers.
  Task<PassEnd> offer() {
    // Building the agent reports a cancelled lookup as an error; first_of
    // must see it as cut short, not as a failed agent.
    auto building =
        async::first_of(p_.cancel.cancelled(), p_.failure.cancelled(), async::abortable(ice::new_agent(p_.broker)));
    auto [cancelled, failed, built] = co_await std::move(building);
    size_t chosen = pick_ready<3>({cancelled.has_value(), failed.has_value(), built.has_value()});
    if (chosen != 2) {
      if (built && built->ok()) {
        auto closing = ice::close_agent(built->value());
        co_await std::move(closing);
      }
      co_return chosen == 0 ? Result<void>() : Result<void>(storage_unavailable());
    }
    if (!*built) {
      auto retrying = retry_after(std::move(*built).error());
      co_return co_await std::move(retrying);
    }
    auto listening = listen_with(std::move(*built).value());
    co_return co_await std::move(listening);
  }

  // Publishes the agent's description and waits for the broker to match a
  // client with it.
  Task<PassEnd> listen_with(ice::IceAgent agent) {
    std::string description = ice::local_description(agent);
    p_.status.modify([](api::Status& s) {
      s.phase = api::phase::listening;
      s.message.clear();
    });
    // Without TURN there is no allocation to go stale: the offer waits as
    // long as the broker does.
    auto renewal = agent.turn_configured ? async::sleep_for(p_.times.turn_renewal) : forever();
    auto listening = async::first_of(p_.cancel.cancelled(), p_.failure.cancelled(),
                                     async::abortable(api::listen(p_.broker, std::move(description))),
                                     std::move(renewal), collect_while_listening());
    auto [cancelled, failed, answered, renewed, collected] = co_await std::move(listening);
    size_t chosen =
        pick_ready<4>({cancelled.has_value(), failed.has_value(), answered.has_value(), renewed.has_value()});
    if (chosen != 2) {
      auto closing = ice::close_agent(agent);
      co_await std::move(closing);
      if (chosen == 0) co_return success();
      if (chosen == 1) co_return storage_unavailable();
      co_return std::nullopt;
    }

    Result<api::RemotePeer> reply = std::move(*answered);
    if (!reply) {
      auto closing = ice::close_agent(agent);
      co_await std::move(closing);
      auto retrying = retry_after(std::move(reply).error());
      co_return co_await std::move(retrying);
    }
    auto admitting = admit(std::move(agent), std::move(reply).value());
    co_return co_await std::move(admitting);
  }

  Task<PassEnd> admit(ice::IceAgent agent, api::RemotePeer client) {
    std::optional<uint32_t> tunnel_address = parse_client_tunnel_address(client.local_ip);
    if (!tunnel_address) {
      auto closing = ice::close_agent(agent);
      co_await std::move(closing);
      // Another client may be waiting; a bad record is no reason to pause.
      LOG_WARN(log_target, "Broker returned invalid client IP");
      co_return std::nullopt;
    }
    auto beginning = async::run_blocking(
        [journal = p_.journal, client] { return audit::AuditJournal::begin_session(journal, client); });
    Result<std::shared_ptr<audit::AuditSession>> recording = co_await std::move(beginning);
    if (!recording) {
      auto closing = ice::close_agent(agent);
      co_await std::move(closing);
      co_return std::move(recording).error();
    }
    clients_.spawn(serve_client(ClientSession{p_.broker, std::move(client), std::move(agent), p_.sharing,
                                              std::move(recording).value(), p_.status, p_.limits, p_.counters, p_.local,
                                              *tunnel_address, p_.mtu, p_.times.heartbeat, p_.budget}));
    collect_ended();
    co_return std::nullopt;
  }

  // Shows the failure and pauses before the next pass. The failure token is
  // not watched here: the next pass looks at it first.
  Task<PassEnd> retry_after(Error failure) {
    std::string message = api::status_message(failure);
    p_.status.modify([&](api::Status& s) {
      s.phase = api::phase::retrying;
      s.message = message;
    });
    auto pausing = async::first_of(p_.cancel.cancelled(), async::sleep_for(p_.times.retry_pause));
    auto [cancelled, paused] = co_await std::move(pausing);
    if (pick_ready<2>({cancelled.has_value(), paused.has_value()}) == 0) co_return success();
    co_return std::nullopt;
  }

  // Lowers peers as sessions end while an offer waits. It never completes,
  // so the listen call and the renewal timer beside it stay in place.
  Task<void> collect_while_listening() {
    while (true) {
      // Only the loop adds sessions, and it is waiting here.
      if (clients_.empty()) {
        auto idle = forever();
        co_await std::move(idle);
      }
      auto next = clients_.join_next();
      co_await std::move(next);
      publish_peers();
    }
  }

  // Takes the sessions that have already ended, without waiting for others.
  void collect_ended() {
    while (clients_.try_join_next()) {
    }
  }

  SharingParams p_;
  async::TaskSet& clients_;
};

}  // namespace

std::optional<uint32_t> parse_client_tunnel_address(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  std::optional<net::IpAddress> parsed = net::parse_ip(text);
  if (!parsed || parsed->family != net::IpAddress::Family::v4) return std::nullopt;
  constexpr uint32_t tunnel_network = 0x0A9B0000;  // 10.155.0.0/16
  constexpr uint32_t tunnel_peer = 0x0A9B0001;     // 10.155.0.1
  const auto& b = parsed->bytes;
  uint32_t address = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  if ((address & 0xFFFF0000u) != tunnel_network || address == tunnel_peer) return std::nullopt;
  return address;
}

Task<Result<void>> run_sharing(SharingParams params, async::TaskSet& clients) {
  SharingLoop loop(std::move(params), clients);
  auto running = loop.run();
  co_return co_await std::move(running);
}

}  // namespace zandro::runtime
