// The broker client trusts its compiled-in roots only: a server whose
// certificate comes from any other root is refused, even when the machine's
// certificate store trusts that root.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "api/api.h"
#include "api/fake_broker.h"
#include "async/runtime.h"

namespace zandro::api {
namespace {

namespace fs = std::filesystem;
using testutil::FakeBroker;

// A throw-away root and a server certificate for "localhost" issued by it.
class TlsBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zandro-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    std::string script = "cd " + dir.string() +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                         " -subj '/CN=Zandro Test Root' -addext basicConstraints=critical,CA:TRUE"
                         " -addext keyUsage=critical,keyCertSign -keyout root.key -out root.pem"
                         " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                         " -subj /CN=localhost -keyout server.key -out server.csr"
                         " && printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > server.ext"
                         " && openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial"
                         " -days 2 -extfile server.ext -out server.pem"
                         " && openssl x509 -hash -noout -in root.pem > root.hash";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0) << "openssl failed";
  }

  static void TearDownTestSuite() { fs::remove_all(dir); }

  std::string broker_url() const { return "https://localhost:" + std::to_string(server.port()); }

  // The outcome of a request through the broker client.
  std::string client_outcome() {
    auto api = Api::create(broker_url());
    if (!api) return api.error().chain();
    auto got = runtime.block_on(api->get_json<std::vector<std::string>>("/s/candidate/fetch", json::read_string_list));
    return got.ok() ? "ok" : got.error().chain();
  }

  static inline fs::path dir;
  async::Runtime runtime;
  FakeBroker server{{(dir / "server.pem").string(), (dir / "server.key").string()}};
};

// Puts the root into the machine's certificate directory, under a hash link as
// OpenSSL looks it up, and takes it out again.
class SystemTrust {
 public:
  explicit SystemTrust(const fs::path& root_dir) {
    std::ifstream hash_file(root_dir / "root.hash");
    std::string hash;
    hash_file >> hash;
    const fs::path certs = "/etc/ssl/certs";
    pem_ = certs / ("zandro-test-root-" + std::to_string(getpid()) + ".pem");
    fs::copy_file(root_dir / "root.pem", pem_);
    for (int n = 0; fs::exists(fs::symlink_status(link_ = certs / (hash + "." + std::to_string(n)))); ++n) {
    }
    fs::create_symlink(pem_.filename(), link_);
  }
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;
  ~SystemTrust() {
    std::error_code ignored;
    fs::remove(link_, ignored);
    fs::remove(pem_, ignored);
  }

 private:
  fs::path pem_;
  fs::path link_;
};

// A plain libcurl request with the library's default trust settings.
CURLcode default_curl_get(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  CURLcode result = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return result;
}

TEST_F(TlsBrokerTest, UnknownRootIsRefused) {
  std::string failure = client_outcome();
  EXPECT_TRUE(failure.starts_with("Request to " + broker_url() + "/s/candidate/fetch failed: ")) << failure;
  EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsBrokerTest, MachineTrustStoreIsNotConsulted) {
  if (geteuid() != 0) GTEST_SKIP() << "placing a root in /etc/ssl/certs needs root";
  std::string url = broker_url() + "/";
  EXPECT_NE(default_curl_get(url), CURLE_OK);
  SystemTrust trust(dir);
  // The placement works: libcurl with its defaults now trusts the server.
  ASSERT_EQ(default_curl_get(url), CURLE_OK);

  std::string failure = client_outcome();
  EXPECT_TRUE(failure.starts_with("Request to " + broker_url() + "/s/candidate/fetch failed: ")) << failure;
  EXPECT_NE(failure.find("certificate"), std::string::npos) << failure;
  EXPECT_EQ(server.requests().size(), 1u);  // the default request only
}

}  // namespace
}  // namespace zandro::api
