#include "ice/ice_agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <vector>

#include "api/endpoints.h"
#include "diagnostics/log.h"
#include "ice/candidate_addresses.h"
#include "ice/signalling.h"
#include "url/url.h"

namespace zandro::ice {

namespace {

constexpr std::string_view log_target = "zandro_engine::ice";

using Addresses = std::vector<boost::asio::ip::address>;

Task<Result<Addresses>> resolve(std::string host, uint16_t port) {
  // The URL's text of an IPv6 literal keeps its brackets; the resolver wants
  // the bare address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  std::string service = std::to_string(port);
  auto lookup = resolver.async_resolve(host, service, asio::as_tuple(use_task));
  auto [ec, results] = co_await std::move(lookup);
  if (ec) co_return to_error(ec);
  Addresses addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  co_return addresses;
}

void add_ipv4(std::set<boost::asio::ip::address_v4>& set, const Addresses& addresses) {
  for (const auto& address : addresses) {
    if (address.is_v4()) set.insert(address.to_v4());
  }
}

// The agent takes servers by address: the first IPv4 one, or the first of any
// family for a name without one.
std::string agent_address(const Addresses& addresses) {
  for (const auto& address : addresses) {
    if (address.is_v4()) return address.to_string();
  }
  return addresses.empty() ? std::string() : addresses.front().to_string();
}

uint16_t broker_port(const url::Url& url) {
  if (url.port) return *url.port;
  return url.scheme == "http" ? 80 : 443;
}

// libnice cannot resolve multicast DNS names, so it cannot parse a candidate
// whose address is one; such a candidate is reported and then left out
// rather than failing the negotiation. Its type, when the text is one.
std::optional<CandidateKind> mdns_candidate_kind(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    size_t end = text.find(' ');
    fields.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (fields.size() < 8 || !fields[4].ends_with(".local") || fields[6] != "typ") return std::nullopt;
  return kind_from_sdp_type(fields[7]);
}

}  // namespace

Result<void> IceAgent::add_remote_candidate(std::string_view line) {
  std::string_view text = bare_candidate(line);
  Result<std::string> spelled = agent_candidate_text(text);
  Result<RemoteCandidate> parsed =
      spelled ? ice_agent->parse_candidate("a=candidate:" + *spelled) : Result<RemoteCandidate>(spelled.error());
  if (!parsed) {
    std::optional<CandidateKind> mdns = mdns_candidate_kind(text);
    if (!mdns) return std::move(parsed).error();
    LOG_DEBUG(log_target, "Remote ICE candidate received", log::display("kind", name(*mdns)));
    return success();
  }
  LOG_DEBUG(log_target, "Remote ICE candidate received", log::display("kind", name(parsed->kind())));
  // The peer's candidates name any address it likes; only the pair that ICE
  // selects, proven to answer, is kept outside the tunnel (see the client
  // tunnel).
  return ice_agent->add_remote_candidate(*parsed);
}

Task<Result<IceAgent>> new_agent(api::Api broker) {
  auto request = api::agent_config(broker);
  Result<api::AgentConfig> config = co_await std::move(request);
  if (!config) co_return std::move(config).error();
  Result<url::Url> base = url::parse(broker.base_url());
  if (!base) co_return std::move(base).error();
  if (!base->host) co_return Error("Missing broker host");

  std::set<boost::asio::ip::address_v4> bypass;
  auto broker_lookup = resolve(*base->host, broker_port(*base));
  Result<Addresses> broker_addresses = co_await std::move(broker_lookup);
  if (!broker_addresses) co_return std::move(broker_addresses).error();
  add_ipv4(bypass, *broker_addresses);

  AgentSettings settings;
  settings.candidate_addresses = candidate_addresses();
  for (const api::IceServer* server : {&config->stun_server, &config->turn_server}) {
    if (server->host.empty()) continue;
    if (server->port == 0) co_return Error("Invalid STUN/TURN port");
    auto lookup = resolve(server->host, server->port);
    Result<Addresses> addresses = co_await std::move(lookup);
    if (!addresses) co_return std::move(addresses).error();
    add_ipv4(bypass, *addresses);
    // The agent's STUN client sends no credentials: STUN binding needs none.
    if (server == &config->stun_server) {
      settings.stun = StunServer{agent_address(*addresses), server->port};
    } else {
      settings.turn = TurnServer{agent_address(*addresses), server->port, server->username, server->password};
    }
  }
  co_return make_ice_agent(settings, std::move(bypass));
}

Result<IceAgent> make_ice_agent(const AgentSettings& settings, std::set<boost::asio::ip::address_v4> bypass_addresses) {
  auto [agent, reports] = TRY(Agent::create(settings));
  return IceAgent{std::move(agent), std::move(reports.lost),
                  std::make_shared<async::QueueReceiver<std::string>>(std::move(reports.local_lines)),
                  std::move(bypass_addresses), settings.turn.has_value()};
}

Error state_channel_closed_error() {
  return Error("ICE state channel closed", Error("channel closed"));
}

Task<Error> wait_connection_lost(async::WatchReceiver<bool>& lost) {
  while (true) {
    if (lost.borrow_and_update()) co_return Error("Peer connection lost");
    bool changed = co_await lost.changed();
    if (!changed) co_return state_channel_closed_error();
  }
}

Task<void> close_agent(IceAgent& agent) {
  Result<void> closed = co_await agent.ice_agent->close();
  if (!closed) LOG_WARN(log_target, "ICE close: " + closed.error().chain());
}

}  // namespace zandro::ice
