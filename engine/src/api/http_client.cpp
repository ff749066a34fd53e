#include "api/http_client.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/https_policy.h"
#include "api/reason_phrase.h"
#include "async/notify.h"
#include "base/utf8.h"
#include "url/url.h"

namespace zandro::api {

namespace {

constexpr long keepalive_idle_seconds = 15;
constexpr long keepalive_interval_seconds = 15;
constexpr int keepalive_probes = 3;
constexpr unsigned user_timeout_ms = 30'000;
constexpr long idle_connection_seconds = 90;

}  // namespace

namespace detail {

enum class Stage : uint8_t { sent, headers, finished };

// One request, shared by the waiting task and the client's thread.
struct Transfer {
  Transfer(HttpRequest r, std::string s, std::weak_ptr<async::Notify> w)
      : request(std::move(r)), scheme(std::move(s)), watcher(std::move(w)) {}

  // Fixed before the client's thread sees the transfer.
  const HttpRequest request;  // its url is the parsed URL's serialisation
  const std::string scheme;   // the URL's, which chooses the proxy
  // Owned by the waiting side, so that a waiter dropped by a runtime that shuts
  // down never outlives that runtime here.
  const std::weak_ptr<async::Notify> watcher;

  // Used only on the client's thread.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  std::string received;
  bool headers_seen = false;
  bool too_large = false;

  // Shared; guarded by `mutex`.
  std::mutex mutex;
  Stage stage = Stage::sent;
  int status = 0;
  std::optional<Result<std::string>> outcome;

  bool finished() {
    std::lock_guard lock(mutex);
    return stage == Stage::finished;
  }

  void reach_headers(int code) {
    {
      std::lock_guard lock(mutex);
      stage = Stage::headers;
      status = code;
    }
    wake();
  }

  void finish(Result<std::string> result) {
    {
      std::lock_guard lock(mutex);
      stage = Stage::finished;
      outcome.emplace(std::move(result));
    }
    wake();
  }

  void wake() {
    if (auto notify = watcher.lock()) notify->notify_all();
  }

  Error failure(CURLcode code) const {
    // The URL is a local user's text; libcurl's detail is at most 256 bytes.
    std::string url = excerpt(request.url);
    if (too_large) return Error("The reply body from " + url + " is larger than 1 MiB");
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    std::string what = headers_seen ? "Reading the reply body from " + url : "Request to " + url;
    if (code == CURLE_OPERATION_TIMEDOUT) return Error(what + " timed out: " + detail, ErrorKind::timed_out);
    return Error(what + " failed: " + detail);
  }
};

struct HttpCore {
  explicit HttpCore(ProxySettings p) : proxies(std::move(p)) {}
  HttpCore(const HttpCore&) = delete;
  HttpCore& operator=(const HttpCore&) = delete;
  ~HttpCore();

  Result<void> start();
  void submit(std::shared_ptr<Transfer> transfer);
  void abandon(std::shared_ptr<Transfer> transfer);

  const ProxySettings proxies;

 private:
  // These run on the client's thread, the only one that touches curl handles
  // once the client has started.
  void run();
  void begin(std::shared_ptr<Transfer> transfer);
  void drop(Transfer& transfer);
  void collect_finished();
  CURLcode configure(Transfer& t);

  CURLM* multi_ = curl_multi_init();
  CURLSH* share_ = curl_share_init();
  std::thread thread_;

  // Requests from the waiting side, taken over by the client's thread.
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> to_start_;
  std::vector<std::shared_ptr<Transfer>> to_abandon_;

  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;  // client's thread only
};

// The waiting side's hold on a transfer: letting go of it before the transfer
// has finished abandons the transfer.
struct Exchange {
  // Spelled out: clang 14, which builds the fuzz targets, cannot make an
  // aggregate from parentheses (make_shared).
  Exchange(std::shared_ptr<HttpCore> c, std::shared_ptr<async::Notify> n, std::shared_ptr<Transfer> t)
      : core(std::move(c)), notify(std::move(n)), transfer(std::move(t)) {}

  std::shared_ptr<HttpCore> core;
  std::shared_ptr<async::Notify> notify;
  std::shared_ptr<Transfer> transfer;

  ~Exchange() {
    if (!transfer->finished()) core->abandon(transfer);
  }
};

namespace {

// Until the exchange's transfer reaches `stage`; cancellable like every Notify
// wait.
Task<void> wait_for(const Exchange& exchange, Stage stage) {
  Transfer& t = *exchange.transfer;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(t.mutex);
      if (t.stage >= stage) co_return;
      seen = exchange.notify->generation();
    }
    co_await exchange.notify->wait(seen);
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (t.headers_seen || (line != "\r\n" && line != "\n")) return length;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;  // an interim reply; the real one follows
  t.headers_seen = true;
  t.reach_headers(static_cast<int>(code));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t length = size * count;
  if (t.received.size() + length > max_reply_body) {
    t.too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  t.received.append(data, length);
  return length;
}

// curl has options for the keep-alive idle time and interval only.
int on_socket(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  int probes = keepalive_probes;
  unsigned timeout = user_timeout_ms;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) != 0) {
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

}  // namespace

HttpCore::~HttpCore() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
  }
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

Result<void> HttpCore::start() {
  if (multi_ == nullptr || share_ == nullptr) return Error("Could not build the HTTP client: out of memory");
  for (curl_lock_data shared : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (CURLSHcode rc = curl_share_setopt(share_, CURLSHOPT_SHARE, shared); rc != CURLSHE_OK) {
      return Error(std::string("Could not build the HTTP client: ") + curl_share_strerror(rc));
    }
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error(std::string("Could not build the HTTP client: ") + e.what());
  }
  return success();
}

void HttpCore::submit(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    to_start_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void HttpCore::abandon(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    to_abandon_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void HttpCore::run() {
  pthread_setname_np(pthread_self(), "zandro-http");
  while (true) {
    std::vector<std::shared_ptr<Transfer>> starting, abandoned;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      starting.swap(to_start_);
      abandoned.swap(to_abandon_);
    }
    for (auto& t : starting) begin(std::move(t));
    for (auto& t : abandoned) {
      if (active_.erase(t.get()) != 0) drop(*t);
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_finished();
    // Returns early for curl's own timers and for curl_multi_wakeup.
    curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
  }
  // Only transfers nobody waits for are left: every waiter keeps the core alive.
  for (auto& [t, keep] : active_) drop(*t);
  active_.clear();
}

void HttpCore::begin(std::shared_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  t.easy = curl_easy_init();
  CURLcode rc = t.easy != nullptr ? configure(t) : CURLE_OUT_OF_MEMORY;
  if (rc == CURLE_OK) {
    if (CURLMcode added = curl_multi_add_handle(multi_, t.easy); added == CURLM_OK) {
      active_.emplace(&t, std::move(transfer));
      return;
    }
    rc = CURLE_FAILED_INIT;
  }
  drop(t);
  t.finish(t.failure(rc));
}

void HttpCore::drop(Transfer& t) {
  curl_multi_remove_handle(multi_, t.easy);
  curl_easy_cleanup(t.easy);
  curl_slist_free_all(t.headers);
  t.easy = nullptr;
  t.headers = nullptr;
}

void HttpCore::collect_finished() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURLcode code = message->data.result;
    void* user = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
    auto it = active_.find(static_cast<Transfer*>(user));
    std::shared_ptr<Transfer> transfer = std::move(it->second);
    active_.erase(it);
    drop(*transfer);
    if (code == CURLE_OK && transfer->headers_seen) {
      transfer->finish(std::move(transfer->received));
    } else {
      transfer->finish(transfer->failure(code));
    }
  }
}

CURLcode HttpCore::configure(Transfer& t) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(t.easy, option, value);
  };
  auto add_header = [&](const char* line) {
    if (curl_slist* list = curl_slist_append(t.headers, line)) {
      t.headers = list;
    } else {
      rc = CURLE_OUT_OF_MEMORY;
    }
  };

  const HttpRequest& r = t.request;
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(&t));
  set(CURLOPT_SHARE, share_);
  set(CURLOPT_ERRORBUFFER, t.error_text);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));

  add_header("Accept: */*");
  if (r.method == HttpRequest::Method::post) {
    add_header("Content-Type: application/json");
    add_header("Expect:");  // never wait for "100 Continue" before sending a body
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, r.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_HTTPHEADER, t.headers);

  long limit_ms = r.time_limit ? std::max<long>(1, static_cast<long>(r.time_limit->count())) : 0L;
  set(CURLOPT_TIMEOUT_MS, limit_ms);  // 0: none
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, keepalive_idle_seconds);
  set(CURLOPT_TCP_KEEPINTVL, keepalive_interval_seconds);
  set(CURLOPT_SOCKOPTFUNCTION, on_socket);
  set(CURLOPT_MAXAGE_CONN, idle_connection_seconds);

  if (rc == CURLE_OK) rc = apply_https_policy(t.easy, t.scheme, proxies);
  return rc;
}

}  // namespace detail

HttpResponse::HttpResponse(std::shared_ptr<detail::Exchange> exchange, int status, std::string url)
    : exchange_(std::move(exchange)), status_(status), url_(std::move(url)) {}

std::optional<Error> HttpResponse::status_error() const {
  if (status_ < 400 || status_ > 599) return std::nullopt;
  std::string text = "HTTP status " + std::to_string(status_);
  if (std::string_view reason = reason_phrase(status_); !reason.empty()) {
    text += ' ';
    text += reason;
  }
  return Error(text + " for URL " + excerpt(url_));
}

Task<Result<std::string>> HttpResponse::text() {
  auto exchange = exchange_;
  co_await detail::wait_for(*exchange, detail::Stage::finished);
  std::lock_guard lock(exchange->transfer->mutex);
  co_return std::move(*exchange->transfer->outcome);
}

Result<HttpClient> HttpClient::create() {
  if (CURLcode rc = initialise_curl(); rc != CURLE_OK) {
    return Error(std::string("Could not build the HTTP client: ") + curl_easy_strerror(rc));
  }
  auto core = std::make_shared<detail::HttpCore>(ProxySettings::from_environment());
  TRY(core->start());
  return HttpClient(std::move(core));
}

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  // The coroutine holds the core itself: the client may be gone before it runs.
  return exchange(core_, std::move(request));
}

Task<Result<HttpResponse>> HttpClient::exchange(std::shared_ptr<detail::HttpCore> core, HttpRequest request) {
  auto parsed = url::parse(request.url);
  if (!parsed) {
    co_return Error("Request to " + excerpt(request.url) + " failed: invalid URL", std::move(parsed).error());
  }
  request.url = parsed->href();

  auto notify = std::make_shared<async::Notify>();
  auto transfer = std::make_shared<detail::Transfer>(std::move(request), parsed->scheme, notify);
  auto exchange = std::make_shared<detail::Exchange>(core, notify, transfer);
  core->submit(transfer);
  co_await detail::wait_for(*exchange, detail::Stage::headers);

  std::lock_guard lock(transfer->mutex);
  if (transfer->status == 0) co_return std::move(*transfer->outcome).error();
  co_return HttpResponse(exchange, transfer->status, transfer->request.url);
}

}  // namespace zandro::api
