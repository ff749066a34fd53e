#include "api/fake_broker.h"

#include <strings.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

namespace zandro::testutil {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<bool> read_more(Stream& stream, std::string& buffer) {
  char chunk[16384];
  auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
  if (ec) co_return false;
  buffer.append(chunk, n);
  co_return true;
}

size_t content_length(std::string_view head) {
  constexpr std::string_view name = "\r\ncontent-length:";
  for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.data() + at, name.data(), name.size()) == 0) {
      return std::stoul(std::string(head.substr(at + name.size())));
    }
  }
  return 0;
}

// "/p" from "POST /p HTTP/1.1", also when the target is an absolute URL.
std::string path_of(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos) {
    size_t path = target.find('/', scheme + 3);
    return path == std::string_view::npos ? "/" : std::string(target.substr(path));
  }
  return std::string(target);
}

}  // namespace

std::string http_reply(std::string_view status, std::string_view body, std::string_view headers) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += headers;
  out += "\r\n";
  out += body;
  return out;
}

FakeBroker::FakeBroker() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  start();
}

FakeBroker::FakeBroker(const TlsFiles& tls)
    : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  tls_->use_certificate_chain_file(tls.certificate_chain);
  tls_->use_private_key_file(tls.private_key, asio::ssl::context::pem);
  start();
}

void FakeBroker::start() {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

FakeBroker::~FakeBroker() {
  io_.stop();
  thread_.join();
}

std::string FakeBroker::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeBroker::script(const std::string& path, std::string reply, bool hold) {
  std::lock_guard lock(mutex_);
  scripts_[path] = Script{std::move(reply), hold, nullptr};
}

void FakeBroker::respond(const std::string& path, std::function<std::string(std::string_view body)> respond) {
  std::lock_guard lock(mutex_);
  scripts_[path] = Script{"", false, std::move(respond)};
}

std::vector<std::string> FakeBroker::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeBroker::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

size_t FakeBroker::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

template <class Done>
bool FakeBroker::wait_until(Done done) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), done);
}

bool FakeBroker::wait_for_requests(size_t count) const {
  return wait_until([&] { return requests_.size() >= count; });
}

bool FakeBroker::wait_for_released(size_t count) const {
  return wait_until([&] { return released_ >= count; });
}

asio::awaitable<void> FakeBroker::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    if (tls_) {
      asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(io_, serve_plain(std::move(socket)), asio::detached);
    }
  }
}

asio::awaitable<void> FakeBroker::serve_plain(tcp::socket socket) {
  co_await converse(socket);
}

asio::awaitable<void> FakeBroker::serve_tls(tcp::socket socket) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (!ec) co_await converse(stream);
}

template <class Stream>
asio::awaitable<void> FakeBroker::converse(Stream& stream) {
  std::string buffer;
  while (true) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await read_more(stream, buffer)) co_return;
    }
    size_t total = head_end + 4 + content_length(std::string_view(buffer).substr(0, head_end + 2));
    while (buffer.size() < total) {
      if (!co_await read_more(stream, buffer)) co_return;
    }
    Script script = record(buffer.substr(0, total));
    buffer.erase(0, total);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(script.reply), use_tuple);
    if (ec) co_return;
    if (script.hold) {
      while (co_await read_more(stream, buffer)) {
      }
      std::lock_guard lock(mutex_);
      ++released_;
      changed_.notify_all();
      co_return;
    }
  }
}

FakeBroker::Script FakeBroker::record(std::string request) {
  size_t start = request.find(' ') + 1;
  std::string target = request.substr(start, request.find(' ', start) - start);
  std::string body = request.substr(request.find("\r\n\r\n") + 4);
  Script script{http_reply("404 Not Found"), false, nullptr};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    targets_.push_back(target);
    changed_.notify_all();
    auto it = scripts_.find(path_of(target));
    if (it != scripts_.end()) script = it->second;
  }
  if (script.respond) script.reply = script.respond(body);
  return script;
}

}  // namespace zandro::testutil
