// The asset table as the packer writes it, read back through the shell's
// lookup, against the test page's files on disk.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <string>

#include "shell/assets.h"
#include "shell/context.h"
#include "shell/product_context.h"

extern const zandro::shell::AssetTable zandro_test_page_assets;

namespace zandro::shell {
namespace {

// Binary mode keeps the bytes exact; a file that cannot be opened reads as empty.
std::string page_file(const std::string& relative) {
  std::ifstream in(std::string(ZANDRO_TEST_PAGE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string unpacked(std::string_view path) {
  const Asset* asset = find_asset(zandro_test_page_assets, path);
  EXPECT_NE(asset, nullptr);
  auto bytes = decompress(*asset);
  EXPECT_TRUE(bytes.ok());
  // After a failed decompression the empty string lets the caller's comparison run on.
  return bytes.ok() ? *bytes : std::string();
}

TEST(AssetTable, EveryFileComesBackAsItWasWithItsContentType) {
  struct Case {
    const char* path;
    const char* type;
  };
  for (auto c : {Case{"/index.html", "text/html"}, Case{"/assets/page.js", "text/javascript"},
                 Case{"/tiny.txt", "text/plain"}, Case{"/logo.png", "image/png"}}) {
    SCOPED_TRACE(c.path);
    const Asset* asset = find_asset(zandro_test_page_assets, c.path);
    ASSERT_NE(asset, nullptr);
    // An unknown path also yields an asset, the page, so a non-null result alone would not prove
    // that this file was packed.
    EXPECT_EQ(asset->path, c.path);
    EXPECT_EQ(asset->content_type, c.type);
    // Table paths start with a slash and disk paths are relative: "/assets/page.js" is read as
    // "assets/page.js".
    EXPECT_EQ(unpacked(c.path), page_file(std::string(c.path).substr(1)));
  }
  // The exact count shows that nothing beyond the four cases was packed.
  EXPECT_EQ(zandro_test_page_assets.assets.size(), 4u);
}

TEST(AssetTable, FilesAreStoredCompressedEvenWhenThatMakesThemLarger) {
  const Asset* tiny = find_asset(zandro_test_page_assets, "/tiny.txt");
  ASSERT_NE(tiny, nullptr);
  // The size field holds the unpacked length, here one byte.
  EXPECT_EQ(tiny->size, 1u);
  EXPECT_GT(tiny->compressed.size(), tiny->size);
  EXPECT_NE(tiny->compressed, "x");
}

TEST(AssetTable, PathsOutsideTheTableAnswerWithThePage) {
  // Lookup takes the path literally: another case, a trailing slash, a query or a longer name each
  // make it unknown.
  for (const char* path :
       {"/", "/settings", "/assets/page.js.map", "/ASSETS/PAGE.JS", "", "/index.html/", "/assets/", "/tiny.txt?x=1"}) {
    SCOPED_TRACE(path);
    const Asset* asset = find_asset(zandro_test_page_assets, path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->path, "/index.html");
  }
}

TEST(AssetTable, DamagedEntryIsAnErrorNotGarbage) {
  const Asset* page = find_asset(zandro_test_page_assets, "/index.html");
  ASSERT_NE(page, nullptr);
  Asset cut = *page;
  // The entry was copied, so the shared table keeps its whole stream.
  cut.compressed = cut.compressed.substr(0, cut.compressed.size() / 2);
  EXPECT_FALSE(decompress(cut).ok());
  Asset wrong_size = *page;
  // Here the stream is intact and just the recorded length is off by one, so decompression has to
  // compare the two.
  wrong_size.size += 1;
  EXPECT_FALSE(decompress(wrong_size).ok());
}

TEST(ContentSecurityPolicy, ScriptSrcCarriesTheModuleScriptDigest) {
  const std::string script = page_file("assets/page.js");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // The 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds the NUL that ends the
  // string built below.
  unsigned char base64[45];
  EVP_EncodeBlock(base64, digest, sizeof digest);
  const std::string source = "'sha256-" + std::string(reinterpret_cast<char*>(base64)) + "'";
  // Eight characters up to the dash, 44 of base64 and the closing quote make 53.
  ASSERT_EQ(source.size(), 53u);
  ASSERT_EQ(zandro_test_page_assets.script_sources.size(), 1u);
  EXPECT_EQ(zandro_test_page_assets.script_sources[0], source);

  const std::string policy = content_security_policy(context::generate(zandro_test_page_assets));
  // The context lists just 'self' for scripts; the digest after it comes from the table's script
  // sources.
  EXPECT_EQ(policy, "default-src 'self'; script-src 'self' " + source +
                        "; style-src 'self' 'unsafe-inline'; img-src 'self'; connect-src 'none'; object-src 'none'; "
                        "base-uri 'self'; frame-src 'none'");
}

TEST(ContentTypes, FollowTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // "/html" has no dot, so its name must not be taken for an extension.
  for (auto c : {Case{"/index.html", "text/html"}, Case{"/assets/index-kWFCO3W6.js", "text/javascript"},
                 Case{"/assets/index-DpdeUlvu.css", "text/css"}, Case{"/logo.png", "image/png"},
                 Case{"/favicon.png", "image/png"}, Case{"/data.bin", "application/octet-stream"},
                 Case{"/html", "application/octet-stream"}}) {
    EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
  }
}

}  // namespace
}  // namespace zandro::shell
