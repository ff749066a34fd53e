#include "api/api.h"

#include <chrono>

#include "api/broker_records.h"
#include "api/config.h"
#include "json/parse.h"
#include "json/write.h"

namespace zandro::api {

namespace {

constexpr std::chrono::seconds request_time_limit{65};

// The one request whose refusal can mean "no exit peer for this country".
constexpr std::string_view connect_init_path = "/c/connect/init";

std::string compact(const json::Value& body) {
  std::string out;
  json::write_value(out, body);
  return out;
}

// The text of member `key` of an object (its last occurrence, as the body is
// written), or nothing.
std::optional<std::string> text_member(const json::Value& v, std::string_view key) {
  if (v.kind != json::Kind::object) return std::nullopt;
  for (auto it = v.members.rbegin(); it != v.members.rend(); ++it) {
    if (it->key != key) continue;
    if (it->value.kind != json::Kind::string) return std::nullopt;
    return it->value.text;
  }
  return std::nullopt;
}

// The broker's refusal texts when it has no (untried) exit peer for the
// requested country. Compared byte for byte.
bool says_no_peer(std::string_view reply, std::string_view country) {
  auto parsed = json::parse(reply);
  if (!parsed) return false;
  std::optional<std::string> msg = text_member(*parsed, "msg");
  if (!msg) return false;
  std::string rest = "available for country_code " + std::string(country) + ".";
  return *msg == "No server " + rest || *msg == "No untried server " + rest;
}

Task<Result<std::string>> body_of(HttpResponse& response) {
  Result<std::string> text = co_await response.text();
  if (!text) co_return invalid_broker_response(std::move(text).error());
  co_return text;
}

Task<Result<std::string>> get_from(HttpClient client, std::string url) {
  HttpRequest request{HttpRequest::Method::get, std::move(url), {}, request_time_limit};
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::move(sent).error();
  HttpResponse response = std::move(sent).value();
  if (auto refused = response.status_error()) co_return *refused;
  co_return co_await body_of(response);
}

Task<Result<std::string>> post_json_to(HttpClient client, std::string url, std::string path, std::string body,
                                       std::string country, std::optional<std::chrono::seconds> time_limit) {
  HttpRequest request{HttpRequest::Method::post, std::move(url), std::move(body), time_limit};
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::move(sent).error().context("Broker request " + path + " failed");
  HttpResponse response = std::move(sent).value();
  if (auto refused = response.status_error()) {
    if (path == connect_init_path && response.status() == 400) {
      Result<std::string> text = co_await response.text();
      if (text && says_no_peer(*text, country)) co_return Error::no_peers_available();
    }
    co_return *refused;
  }
  co_return co_await body_of(response);
}

Task<Result<void>> post_to(HttpClient client, std::string url, std::string body) {
  HttpRequest request{HttpRequest::Method::post, std::move(url), std::move(body), request_time_limit};
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::move(sent).error();
  if (auto refused = sent->status_error()) co_return *refused;
  co_return success();
}

}  // namespace

Result<Api> Api::create(std::string_view broker_url) {
  if (auto checked = validate_broker_url(broker_url); !checked) return std::move(checked).error();
  HttpClient client = TRY(HttpClient::create());
  std::string_view base = broker_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return Api(std::string(base), std::move(client));
}

// The public operations copy what they need before returning, so that the
// caller's body and path need not outlive the returned task.

Task<Result<void>> Api::post(std::string_view path, const json::Value& body) const {
  return post_to(client_, base_url_ + std::string(path), compact(body));
}

Task<Result<std::string>> Api::get_reply(const std::string& path) const {
  return get_from(client_, base_url_ + path);
}

Task<Result<std::string>> Api::post_for_reply(std::string path, const json::Value& body,
                                              std::optional<int> time_limit_seconds) const {
  std::optional<std::chrono::seconds> time_limit;
  if (time_limit_seconds) time_limit = std::chrono::seconds(*time_limit_seconds);
  std::string url = base_url_ + path;
  std::string country = text_member(body, "country_code").value_or("");
  return post_json_to(client_, std::move(url), std::move(path), compact(body), std::move(country), time_limit);
}

namespace detail {

Error undecodable_reply(Error cause) {
  return invalid_broker_response(Error("Could not decode the reply body", std::move(cause)));
}

}  // namespace detail

}  // namespace zandro::api
