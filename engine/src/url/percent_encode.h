#pragma once

// Percent-encoding for the URL parser (see url/url.h): the byte sets each
// component escapes, and decoding, byte by byte. Decoding does not check
// UTF-8; the host step does that afterwards.

#include <cstdint>
#include <string>
#include <string_view>

namespace zandro::url {

// Which bytes each URL component escapes. Every set escapes C0 controls and
// all bytes above "~", so UTF-8 sequences are escaped byte by byte.
enum class EncodeSet : uint8_t {
  c0_control,     // opaque paths and opaque hosts
  fragment,       // adds space " < > `
  query,          // adds space " # < >
  special_query,  // the query set plus ', for special schemes
  path,           // the query set plus ? ` { }
  userinfo,       // the path set plus / : ; = @ [ \ ] ^ |
};

bool in_encode_set(unsigned char c, EncodeSet set);

// Appends c to out, as "%XX" (upper-case hex) when it is in the set.
void percent_encode(std::string& out, unsigned char c, EncodeSet set);

// Replaces each "%XX" with its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view s);

}  // namespace zandro::url
