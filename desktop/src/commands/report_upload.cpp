/*
 * Posts a form body with libcurl and turns the outcome into a report reference or an error text.
 * The two callbacks share one Exchange with upload: they collect the status and body, and note why
 * they stopped a transfer. upload reads those notes before libcurl's own result, since a stop by a
 * callback would otherwise show only as a general write error.
 */
#include <curl/curl.h>

#include "api/https_policy.h"
#include "api/reason_phrase.h"
#include "commands/reports.h"

namespace zandro::reports {

namespace {

// Covers the whole transfer, connecting included. It is a long because curl_easy_setopt reads the
// value through variable arguments as that type.
constexpr long exchange_time_limit_ms = 30'000;

struct Exchange {
  CURL* easy = nullptr;
  int status = 0;
  bool refused_status = false;
  bool too_large = false;
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
};

// The status of the final reply, once its headers have ended. A refused
// status ends the transfer before any of the body is read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  // libcurl passes one header line per call; the empty line marks the end of a reply's headers.
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;  // an interim reply; the real one follows
  exchange.status = static_cast<int>(code);
  // Redirects count as refused too: a 302 ends the transfer here and is not followed.
  if (code > 299) {
    exchange.refused_status = true;
    // Returning less than the length received makes libcurl abort the transfer.
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  // Checked before appending, so the body never grows past the limit; a reply of exactly 65,536
  // bytes still passes.
  if (exchange.body.size() + length > max_reply_body) {
    exchange.too_large = true;
    return 0;
  }
  exchange.body.append(data, length);
  return length;
}

// Owns the handle and its header list. libcurl does not copy the list, so it is freed only after
// the handle that refers to it.
struct EasyHandle {
  EasyHandle() : easy(curl_easy_init()) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  ~EasyHandle() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  CURL* easy;
  curl_slist* headers = nullptr;
};

}  // namespace

Result<ReportReference> upload(const std::string& url, const std::string& body) {
  if (CURLcode initialised = api::initialise_curl(); initialised != CURLE_OK) {
    return Error(curl_easy_strerror(initialised));
  }
  EasyHandle handle;
  if (handle.easy == nullptr) return Error("Could not build the HTTPS client: out of memory");
  Exchange exchange;
  exchange.easy = handle.easy;

  CURLcode rc = CURLE_OK;
  // The first failure sticks in rc and turns the later calls into no-ops, so a single check after
  // the last option is enough.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle.easy, option, value);
  };
  // "Expect:" without a value removes the header libcurl may add to larger posts, which would make
  // it wait for an interim reply before sending the body.
  for (const char* line : {"Content-Type: application/x-www-form-urlencoded", "Accept: */*", "Expect:"}) {
    // A failed append returns null and leaves the old list intact, so the old head is kept for the
    // destructor to free.
    if (curl_slist* list = curl_slist_append(handle.headers, line)) {
      handle.headers = list;
    } else {
      rc = CURLE_OUT_OF_MEMORY;
    }
  }
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_ERRORBUFFER, exchange.error_text);
  set(CURLOPT_HTTPHEADER, handle.headers);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  set(CURLOPT_TIMEOUT_MS, exchange_time_limit_ms);
  if (rc == CURLE_OK) {
    rc = api::apply_https_policy(handle.easy, url.starts_with("https:") ? "https" : "http",
                                 api::ProxySettings::from_environment());
  }
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));

  // libcurl holds a pointer to the post data, not a copy, so body has to stay alive and unchanged
  // until this returns.
  rc = curl_easy_perform(handle.easy);
  if (exchange.refused_status) return Error(http_status_text(exchange.status));
  if (exchange.too_large) return Error("Report server response is too large.");
  if (rc != CURLE_OK) {
    // The error buffer usually says more than the code's general text, but it can stay empty.
    return Error(exchange.error_text[0] != '\0' ? exchange.error_text : curl_easy_strerror(rc));
  }
  return read_server_reply(exchange.body);
}

std::string http_status_text(int status) {
  std::string_view reason = api::reason_phrase(status);
  return "Report server returned HTTP " + std::to_string(status) + " " +
         std::string(reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace zandro::reports
