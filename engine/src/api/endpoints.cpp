#include "api/endpoints.h"

#include <utility>

#include "json/read.h"

namespace zandro::api {

namespace {

constexpr int connect_init_time_limit_seconds = 30;
constexpr int fetch_time_limit_seconds = 65;

void add(json::Value& object, std::string key, json::Value value) {
  object.members.push_back(json::Member{std::move(key), {}, std::move(value)});
}

json::Value object() {
  json::Value v;
  v.kind = json::Kind::object;
  return v;
}

json::Value string_list(const std::vector<net::IpAddress>& addresses) {
  json::Value list;
  list.kind = json::Kind::array;
  for (const net::IpAddress& a : addresses) list.items.push_back(json::Value::string(net::format_ip(a)));
  return list;
}

std::string side_path(Side side, std::string_view rest) {
  return "/" + std::string(1, static_cast<char>(side)) + std::string(rest);
}

}  // namespace

// The bodies are written with their keys sorted (json::write_value), so the
// order of add() calls does not matter on the wire.

Task<Result<AgentConfig>> agent_config(Api api) {
  auto request = api.get_json<AgentConfig>("/s/agent_config", AgentConfig::deserialize);
  co_return co_await std::move(request);
}

Task<Result<RemotePeer>> connect_init(Api api, std::string country_code, std::vector<net::IpAddress> attempted) {
  json::Value body = object();
  add(body, "country_code", json::Value::string(std::move(country_code)));
  if (!attempted.empty()) add(body, "exclude_ips", string_list(attempted));
  auto request = api.post_json<ServerResponse>("/c/connect/init", body, connect_init_time_limit_seconds,
                                               ServerResponse::deserialize);
  Result<ServerResponse> reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  co_return std::move(reply->server);
}

Task<Result<void>> connect(Api api, std::string country_code, std::string uuid, boost::asio::ip::address_v4 local_ip,
                           std::string local_description) {
  json::Value body = object();
  add(body, "country_code", json::Value::string(std::move(country_code)));
  add(body, "local_description", json::Value::string(std::move(local_description)));
  add(body, "local_ip", json::Value::string(local_ip.to_string()));
  add(body, "uuid", json::Value::string(std::move(uuid)));
  auto request = api.post("/c/connect", body);
  co_return co_await std::move(request);
}

Task<Result<RemotePeer>> listen(Api api, std::string local_description) {
  json::Value body = object();
  add(body, "local_description", json::Value::string(std::move(local_description)));
  auto request = api.post_json<ClientResponse>("/s/listen", body, std::nullopt, ClientResponse::deserialize);
  Result<ClientResponse> reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  co_return std::move(reply->client);
}

Task<Result<void>> publish_candidate(Api api, Side own, std::string uuid, std::string sdp) {
  json::Value body = object();
  add(body, "sdp", json::Value::string(std::move(sdp)));
  add(body, "uuid", json::Value::string(std::move(uuid)));
  auto request = api.post(side_path(own, "/candidate"), body);
  co_return co_await std::move(request);
}

Task<Result<std::vector<std::string>>> fetch_candidates(Api api, Side peer, std::string uuid) {
  json::Value body = object();
  add(body, "uuid", json::Value::string(std::move(uuid)));
  auto request = api.post_json<std::vector<std::string>>(side_path(peer, "/candidate/fetch"), body,
                                                         fetch_time_limit_seconds, json::read_string_list);
  co_return co_await std::move(request);
}

}  // namespace zandro::api
