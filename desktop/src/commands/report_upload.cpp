#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>

#include "commands/reports.h"

namespace zandro::api {
// The PEM root bundle compiled into the interface library: the only trust
// anchors, as for the broker.
extern const unsigned char root_certificates[];
extern const size_t root_certificates_size;
}  // namespace zandro::api

namespace zandro::reports {

namespace {

constexpr long connect_time_limit_ms = 10'000;
constexpr long exchange_time_limit_ms = 30'000;
constexpr char user_agent[] = "Zandro/2.0.0";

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
  if (line != "\r\n" && line != "\n") return length;
  long code = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return length;  // an interim reply; the real one follows
  exchange.status = static_cast<int>(code);
  if (code > 299) {
    exchange.refused_status = true;
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  size_t length = size * count;
  if (exchange.body.size() + length > max_reply_body) {
    exchange.too_large = true;
    return 0;
  }
  exchange.body.append(data, length);
  return length;
}

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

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
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) return Error(curl_easy_strerror(initialised));
  EasyHandle handle;
  if (handle.easy == nullptr) return Error("Could not build the HTTPS client: out of memory");
  Exchange exchange;
  exchange.easy = handle.easy;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle.easy, option, value);
  };
  for (const char* line : {"Content-Type: application/x-www-form-urlencoded", "Accept: */*", "Expect:"}) {
    if (curl_slist* list = curl_slist_append(handle.headers, line)) {
      handle.headers = list;
    } else {
      rc = CURLE_OUT_OF_MEMORY;
    }
  }
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, exchange.error_text);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, user_agent);
  set(CURLOPT_HTTPHEADER, handle.headers);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_time_limit_ms);
  set(CURLOPT_TIMEOUT_MS, exchange_time_limit_ms);

  // Debian's curl also trusts a compiled-in certificate directory unless both
  // locations are cleared.
  curl_blob roots{const_cast<unsigned char*>(api::root_certificates), api::root_certificates_size, CURL_BLOB_NOCOPY};
  for (CURLoption blob : {CURLOPT_CAINFO_BLOB, CURLOPT_PROXY_CAINFO_BLOB}) set(blob, &roots);
  for (CURLoption location : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
    set(location, static_cast<char*>(nullptr));
  }
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);

  // The same proxy variables as the broker client, and only those.
  std::string proxy = url.starts_with("https:") ? first_set({"HTTPS_PROXY", "https_proxy", "ALL_PROXY"})
                                                : first_set({"HTTP_PROXY", "ALL_PROXY"});
  std::string no_proxy = first_set({"NO_PROXY", "no_proxy"});
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (rc != CURLE_OK) return Error(curl_easy_strerror(rc));

  rc = curl_easy_perform(handle.easy);
  if (exchange.refused_status) return Error(http_status_text(exchange.status));
  if (exchange.too_large) return Error("Report server response is too large.");
  if (rc != CURLE_OK) {
    return Error(exchange.error_text[0] != '\0' ? exchange.error_text : curl_easy_strerror(rc));
  }
  return read_server_reply(exchange.body);
}

}  // namespace zandro::reports

namespace zandro::reports {

namespace {

// The registered reason phrases, as HTTP clients name the codes.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace

std::string http_status_text(int status) {
  return "Report server returned HTTP " + std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace zandro::reports
