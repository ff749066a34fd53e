#pragma once

// The broker client: every call to the broker goes through an Api. It is built
// once per session and shared by the session's tasks; copies share one
// connection pool, and any number of requests may run at the same time.

#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "async/asio.h"
#include "base/result.h"
#include "json/read.h"
#include "json/value.h"

namespace zandro::api {

class Api {
 public:
  // Checks the URL with validate_broker_url; the base URL is the text as
  // given with every trailing "/" removed.
  static Result<Api> create(std::string_view broker_url);

  const std::string& base_url() const { return base_url_; }

  // Statuses 400 to 599 fail with the HTTP client's status error; any other
  // reply body is decoded with `decode`. Time limit 65 seconds.
  template <class T>
  Task<Result<T>> get_json(std::string_view path, json::Reader<T> decode) const {
    return decoded(get_reply(std::string(path)), std::move(decode));
  }

  // As get_json, for a POST of `body`. A failure before the reply arrives is
  // wrapped as "Broker request {path} failed"; without a time limit the
  // request waits for as long as the broker holds it. A refused
  // "/c/connect/init" that names the body's country code fails with
  // Error::no_peers_available().
  template <class T>
  Task<Result<T>> post_json(std::string_view path, const json::Value& body, std::optional<int> time_limit_seconds,
                            json::Reader<T> decode) const {
    return decoded(post_for_reply(std::string(path), body, time_limit_seconds), std::move(decode));
  }

  // Succeeds once a reply with a status below 400 or above 599 has arrived;
  // the reply body is never read. Time limit 65 seconds.
  Task<Result<void>> post(std::string_view path, const json::Value& body) const;

 private:
  Api(std::string base_url, HttpClient client) : base_url_(std::move(base_url)), client_(std::move(client)) {}

  // The reply body of a request, errors already in their final form.
  Task<Result<std::string>> get_reply(const std::string& path) const;
  Task<Result<std::string>> post_for_reply(std::string path, const json::Value& body,
                                           std::optional<int> time_limit_seconds) const;

  template <class T>
  static Task<Result<T>> decoded(Task<Result<std::string>> reply, json::Reader<T> decode);

  std::string base_url_;
  HttpClient client_;
};

namespace detail {
// "Invalid broker response", caused by the decoder's refusal of a reply body.
Error undecodable_reply(Error cause);
}  // namespace detail

template <class T>
Task<Result<T>> Api::decoded(Task<Result<std::string>> reply, json::Reader<T> decode) {
  Result<std::string> text = co_await std::move(reply);
  if (!text) co_return std::move(text).error();
  Result<T> value = json::from_text(*text, decode);
  if (!value) co_return detail::undecodable_reply(std::move(value).error());
  co_return value;
}

}  // namespace zandro::api
