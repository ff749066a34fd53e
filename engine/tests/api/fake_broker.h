#pragma once

// A stand-in for the broker on 127.0.0.1: it answers each request with the
// reply scripted for the request's path and records every request byte for
// byte. It runs on a thread of its own, so tests may block while it works.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zandro::testutil {

// A complete HTTP/1.1 reply with a Content-Length header; `headers` are extra
// lines, each ending in "\r\n".
std::string http_reply(std::string_view status, std::string_view body = "", std::string_view headers = "");

class FakeBroker {
 public:
  struct TlsFiles {
    std::string certificate_chain;
    std::string private_key;
  };

  FakeBroker();
  explicit FakeBroker(const TlsFiles& tls);
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;
  ~FakeBroker();

  uint16_t port() const { return port_; }
  std::string url() const;  // http://127.0.0.1:PORT

  // Answers requests for `path` (also when asked as a proxy, with an absolute
  // URL) with `reply`, written verbatim. With `hold`, the connection then
  // stays open and silent until the client closes it. Unscripted paths get 404.
  void script(const std::string& path, std::string reply, bool hold = false);
  // Answers requests for `path` with what `respond` makes of each request's
  // body; it runs on the broker's thread.
  void respond(const std::string& path, std::function<std::string(std::string_view body)> respond);

  // Every request received so far, head and body, in order of arrival.
  std::vector<std::string> requests() const;
  // The request targets (path, or absolute URL from a proxy client) so far.
  std::vector<std::string> targets() const;
  // Connections accepted so far.
  size_t connections() const;

  // Waits until at least `count` requests have arrived, or `count` held
  // connections have been closed by their client. False after ten seconds.
  bool wait_for_requests(size_t count) const;
  bool wait_for_released(size_t count) const;

 private:
  struct Script {
    std::string reply;
    bool hold = false;
    std::function<std::string(std::string_view body)> respond;
  };

  void start();
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve_plain(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket socket);
  template <class Stream>
  boost::asio::awaitable<void> converse(Stream& stream);
  Script record(std::string request);
  template <class Done>
  bool wait_until(Done done) const;

  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> requests_;
  std::vector<std::string> targets_;
  size_t released_ = 0;
  size_t connections_ = 0;
};

}  // namespace zandro::testutil
