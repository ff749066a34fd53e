#pragma once

// Route and rule messages written out field by field, every attribute in the
// order it was sent, so that a test compares a whole message with one line.
// Anything malformed (a wrong payload size, bytes left over, padding that is
// not zero) shows in the text.

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tunnel/netlink_message.h"

namespace zandro::tunnel::testing {

namespace detail {

inline std::string ipv4(const uint8_t* bytes) {
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

inline uint32_t u32_at(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

enum class Payload { u8, u32, hex32, ipv4, text, uid_range, other };

// Walks the attributes after a header of `header_size`; `kind` says how to
// print the payload of each type and `name` how to call it.
template <class Kind, class Name>
std::string attributes(const NetlinkMessage& message, size_t header_size, Kind kind, Name name) {
  std::string out;
  size_t offset = NLA_ALIGN(header_size);
  while (offset < message.size()) {
    if (message.size() - offset < NLA_HDRLEN) return out + " [truncated header]";
    nlattr header;
    std::memcpy(&header, message.data() + offset, sizeof header);
    if (header.nla_len < NLA_HDRLEN || header.nla_len > message.size() - offset) return out + " [bad length]";
    const uint8_t* payload = message.data() + offset + NLA_HDRLEN;
    size_t size = header.nla_len - NLA_HDRLEN;
    out += " " + name(header.nla_type) + "=";
    switch (kind(header.nla_type)) {
      case Payload::u8: out += size == 1 ? std::to_string(payload[0]) : "[size " + std::to_string(size) + "]"; break;
      case Payload::u32:
        out += size == 4 ? std::to_string(u32_at(payload)) : "[size " + std::to_string(size) + "]";
        break;
      case Payload::hex32: {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", u32_at(payload));
        out += size == 4 ? text : "[size " + std::to_string(size) + "]";
        break;
      }
      case Payload::ipv4: out += size == 4 ? ipv4(payload) : "[size " + std::to_string(size) + "]"; break;
      case Payload::text:
        if (size == 0 || payload[size - 1] != 0 || std::strlen(reinterpret_cast<const char*>(payload)) != size - 1) {
          out += "[not one NUL-terminated string]";
        } else {
          out += '"' + std::string(reinterpret_cast<const char*>(payload)) + '"';
        }
        break;
      case Payload::uid_range:
        if (size != sizeof(fib_rule_uid_range)) {
          out += "[size " + std::to_string(size) + "]";
        } else {
          out += std::to_string(u32_at(payload)) + "-" + std::to_string(u32_at(payload + 4));
        }
        break;
      case Payload::other: out += "[" + std::to_string(size) + " bytes]"; break;
    }
    size_t next = offset + NLA_ALIGN(header.nla_len);
    for (size_t i = offset + header.nla_len; i < next && i < message.size(); ++i) {
      if (message[i] != 0) return out + " [padding not zero]";
    }
    if (next > message.size()) return out + " [unpadded]";
    offset = next;
  }
  return out;
}

}  // namespace detail

// "family=2 dst_len=8 src_len=0 tos=0 table=254 protocol=242 scope=0 type=9
// flags=0" and then the attributes: " RTA_TABLE=15555 RTA_DST=10.0.0.0".
inline std::string route_text(const NetlinkMessage& message) {
  using detail::Payload;
  if (message.size() < sizeof(rtmsg)) return "[short]";
  rtmsg h;
  std::memcpy(&h, message.data(), sizeof h);
  std::string out = "family=" + std::to_string(h.rtm_family) + " dst_len=" + std::to_string(h.rtm_dst_len) +
                    " src_len=" + std::to_string(h.rtm_src_len) + " tos=" + std::to_string(h.rtm_tos) +
                    " table=" + std::to_string(h.rtm_table) + " protocol=" + std::to_string(h.rtm_protocol) +
                    " scope=" + std::to_string(h.rtm_scope) + " type=" + std::to_string(h.rtm_type) +
                    " flags=" + std::to_string(h.rtm_flags);
  auto kind = [](uint16_t type) {
    switch (type) {
      case RTA_TABLE:
      case RTA_OIF:
      case RTA_PRIORITY: return Payload::u32;
      case RTA_DST:
      case RTA_GATEWAY: return Payload::ipv4;
      default: return Payload::other;
    }
  };
  auto name = [](uint16_t type) -> std::string {
    switch (type) {
      case RTA_TABLE: return "RTA_TABLE";
      case RTA_OIF: return "RTA_OIF";
      case RTA_PRIORITY: return "RTA_PRIORITY";
      case RTA_DST: return "RTA_DST";
      case RTA_GATEWAY: return "RTA_GATEWAY";
      default: return "type" + std::to_string(type);
    }
  };
  return out + detail::attributes(message, sizeof h, kind, name);
}

// "family=2 dst_len=0 src_len=0 tos=0 table=254 action=1 flags=0" and then the
// attributes: " FRA_PRIORITY=15550 FRA_PROTOCOL=242 FRA_UID_RANGE=1000-1000".
inline std::string rule_text(const NetlinkMessage& message) {
  using detail::Payload;
  if (message.size() < sizeof(fib_rule_hdr)) return "[short]";
  fib_rule_hdr h;
  std::memcpy(&h, message.data(), sizeof h);
  std::string out = "family=" + std::to_string(h.family) + " dst_len=" + std::to_string(h.dst_len) +
                    " src_len=" + std::to_string(h.src_len) + " tos=" + std::to_string(h.tos) +
                    " table=" + std::to_string(h.table) + " action=" + std::to_string(h.action) +
                    " flags=" + std::to_string(h.flags);
  if (h.res1 != 0 || h.res2 != 0) out += " [reserved not zero]";
  auto kind = [](uint16_t type) {
    switch (type) {
      case FRA_PRIORITY:
      case FRA_TABLE:
      case FRA_SUPPRESS_PREFIXLEN: return Payload::u32;
      case FRA_FWMARK:
      case FRA_FWMASK: return Payload::hex32;
      case FRA_PROTOCOL: return Payload::u8;
      case FRA_IFNAME: return Payload::text;
      case FRA_UID_RANGE: return Payload::uid_range;
      default: return Payload::other;
    }
  };
  auto name = [](uint16_t type) -> std::string {
    switch (type) {
      case FRA_PRIORITY: return "FRA_PRIORITY";
      case FRA_TABLE: return "FRA_TABLE";
      case FRA_SUPPRESS_PREFIXLEN: return "FRA_SUPPRESS_PREFIXLEN";
      case FRA_FWMARK: return "FRA_FWMARK";
      case FRA_FWMASK: return "FRA_FWMASK";
      case FRA_PROTOCOL: return "FRA_PROTOCOL";
      case FRA_IFNAME: return "FRA_IFNAME";
      case FRA_UID_RANGE: return "FRA_UID_RANGE";
      default: return "type" + std::to_string(type);
    }
  };
  return out + detail::attributes(message, sizeof h, kind, name);
}

}  // namespace zandro::tunnel::testing
