/*
 * Finds built-in files by binary search and unpacks them on request. A path leads through
 * find_asset to an entry, which decompress turns into a fresh string; nothing is kept between
 * calls, so unpacking a file twice does the work twice.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zandro::shell {

const Asset* find_asset(const AssetTable& table, std::string_view path) {
  auto lookup = [&](std::string_view key) -> const Asset* {
    auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                               [](const Asset& a, std::string_view k) { return a.path < k; });
    // lower_bound yields the first entry not below the key, so the match must be confirmed:
    // between "/a.js" and "/c.js", a search for "/b.js" lands on "/c.js".
    return it != table.assets.end() && it->path == key ? &*it : nullptr;
  };
  if (const Asset* found = lookup(path)) return found;
  return lookup(page_path);
}

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  size_t out_size = out.size();
  auto status =
      BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()),
                              &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // out_size goes in as the buffer's capacity and comes back as the bytes written, so data shorter
  // than the recorded size decodes successfully and only the second test catches it.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) {
    return Error("The built-in file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  }};
  for (const auto& [extension, type] : types) {
    // The match is case-sensitive: "/A.PNG" gets the fallback type.
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace zandro::shell
