#pragma once

// The HTTPS client behind every broker call: one libcurl connection pool,
// driven by a thread that the client owns. Copies of a client share the pool,
// and any number of requests may run on it at once from any executor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/asio.h"
#include "base/result.h"

namespace zandro::api {

namespace detail {
struct HttpCore;
struct Exchange;
}  // namespace detail

// Reply bodies beyond this size are refused rather than buffered.
inline constexpr size_t max_reply_body = size_t{1} << 20;

struct HttpRequest {
  enum class Method : uint8_t { get, post };

  Method method = Method::get;
  // Parsed by the client; the request goes to the parsed URL's serialisation.
  std::string url;
  // Sent as application/json; only for POST.
  std::string body;
  // Covers the whole exchange, from connecting until the body has been read.
  // Absent: no limit beyond the one on setting up the connection.
  std::optional<std::chrono::milliseconds> time_limit;
};

// A reply whose status line and headers have arrived. Dropping it before its
// body has been read abandons the transfer along with its connection.
class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;

  int status() const { return status_; }
  const std::string& url() const { return url_; }

  // For a status from 400 to 599, the error that names the status and the URL.
  std::optional<Error> status_error() const;

  // The whole body, once it has arrived; at most max_reply_body bytes. May be
  // awaited once.
  Task<Result<std::string>> text();

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<detail::Exchange> exchange, int status, std::string url);

  std::shared_ptr<detail::Exchange> exchange_;
  int status_ = 0;
  std::string url_;
};

class HttpClient {
 public:
  // Reads the proxy settings from the environment and starts the client's thread.
  static Result<HttpClient> create();

  // Completes when the reply's status and headers have arrived, or with the
  // error that kept them from arriving. A caller that stops waiting abandons
  // the request.
  Task<Result<HttpResponse>> send(HttpRequest request) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpCore> core) : core_(std::move(core)) {}
  static Task<Result<HttpResponse>> exchange(std::shared_ptr<detail::HttpCore> core, HttpRequest request);

  std::shared_ptr<detail::HttpCore> core_;
};

}  // namespace zandro::api
