#pragma once

// The front end's files as the program carries them: Brotli-compressed bytes
// in a table fixed when the program is built, so nothing is read from disk and
// no table is built at start-up.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zandro::shell {

struct Asset {
  std::string_view path;  // absolute URL path, such as "/index.html"
  std::string_view content_type;
  std::string_view compressed;
  size_t size;  // bytes once decompressed
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by path
  // CSP sources ("'sha256-…'") of the module scripts, allowed on every page.
  std::span<const std::string_view> script_sources;
};

// The page that answers every path the table does not hold.
inline constexpr std::string_view page_path = "/index.html";

// The entry for `path`, or the page for a path the table does not hold; null
// only when the table has no page at all.
const Asset* find_asset(const AssetTable& table, std::string_view path);

Result<std::string> decompress(const Asset& asset);

// The content type by the file name's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace zandro::shell
