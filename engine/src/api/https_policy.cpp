#include "api/https_policy.h"

#include <cstdlib>
#include <initializer_list>

#include "base/version.h"

namespace zandro::api {

// The PEM root bundle compiled in at build time: the only trust anchors.
extern const unsigned char root_certificates[];
extern const size_t root_certificates_size;

namespace {

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxySettings ProxySettings::from_environment() {
  return {first_set({"HTTPS_PROXY", "https_proxy", "ALL_PROXY"}), first_set({"HTTP_PROXY", "ALL_PROXY"}),
          first_set({"NO_PROXY", "no_proxy"})};
}

CURLcode initialise_curl() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  return result;
}

CURLcode apply_https_policy(CURL* easy, std::string_view scheme, const ProxySettings& proxies) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // curl copies the text.
  const std::string user_agent = std::string("Zandro/") + product_version;
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, connect_time_limit_ms);

  // Debian's curl also trusts a compiled-in certificate directory unless both
  // locations are cleared.
  curl_blob roots{const_cast<unsigned char*>(root_certificates), root_certificates_size, CURL_BLOB_NOCOPY};
  for (CURLoption blob : {CURLOPT_CAINFO_BLOB, CURLOPT_PROXY_CAINFO_BLOB}) set(blob, &roots);
  for (CURLoption location : {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
    set(location, static_cast<char*>(nullptr));
  }
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);

  // "" switches the proxy off, and an empty exception list overrides curl's
  // reading of no_proxy. curl copies both texts.
  set(CURLOPT_PROXY, proxies.for_scheme(scheme).c_str());
  set(CURLOPT_NOPROXY, proxies.no_proxy.c_str());
  // A proxy's reply to CONNECT is not the server's reply.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  return rc;
}

}  // namespace zandro::api
