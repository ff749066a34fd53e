#include "api/config.h"

#include "api/build_values.h"
#include "json/read.h"
#include "json/write.h"

namespace zandro::api {

namespace {

constexpr std::string_view mode_names[] = {"client", "server"};
constexpr std::string_view routing_mode_names[] = {"all", "include", "exclude", "apps"};

Result<RoutingMode> read_routing_mode(const json::Value& v) {
  return static_cast<RoutingMode>(TRY(json::read_variant(v, "enum RoutingMode", routing_mode_names)));
}

// The checks of the split list, shared by validation and ranges().
Result<std::vector<Ipv4Network>> check_list(const RoutingConfig& routing) {
  if (routing.cidrs.size() > max_cidrs) {
    return Error("At most " + std::to_string(max_cidrs) + " IP addresses or ranges are allowed");
  }
  bool split = routing.mode == RoutingMode::include || routing.mode == RoutingMode::exclude;
  if (split && routing.cidrs.empty()) return Error("Add at least one IPv4 address or range for split tunneling");
  std::vector<Ipv4Network> networks;
  networks.reserve(routing.cidrs.size());
  for (const std::string& entry : routing.cidrs) networks.push_back(TRY(parse_cidr(entry)));
  return networks;
}

}  // namespace

std::string_view to_text(Mode mode) {
  return mode_names[static_cast<size_t>(mode)];
}

std::string_view to_text(RoutingMode mode) {
  return routing_mode_names[static_cast<size_t>(mode)];
}

Result<Mode> read_mode(const json::Value& v) {
  return static_cast<Mode>(TRY(json::read_variant(v, "enum Mode", mode_names)));
}

std::string Ipv4Network::to_string() const {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF) + "/" + std::to_string(prefix);
}

Result<std::vector<Ipv4Network>> RoutingConfig::ranges() const {
  std::vector<Ipv4Network> networks = TRY(check_list(*this));
  if (mode == RoutingMode::all || mode == RoutingMode::apps) return std::vector<Ipv4Network>();

  // Closed intervals in 64-bit arithmetic, so that one past 255.255.255.255
  // and the size of 0.0.0.0/0 need no special cases.
  struct Interval {
    uint64_t start, end;
  };
  std::vector<Interval> intervals;
  for (const Ipv4Network& n : networks) {
    uint64_t size = uint64_t{1} << (32 - n.prefix);
    intervals.push_back({n.address, n.address + size - 1});
  }
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Interval> merged;
  for (const Interval& i : intervals) {
    if (!merged.empty() && i.start <= merged.back().end + 1) {
      merged.back().end = std::max(merged.back().end, i.end);
    } else {
      merged.push_back(i);
    }
  }

  std::vector<Ipv4Network> blocks;
  for (const Interval& m : merged) {
    for (uint64_t start = m.start; start <= m.end;) {
      int alignment = start == 0 ? 0 : 32 - __builtin_ctz(static_cast<uint32_t>(start));
      uint64_t remaining = m.end - start + 1;
      int size = 0;
      while ((uint64_t{1} << (32 - size)) > remaining) ++size;
      int prefix = std::max(alignment, size);
      blocks.push_back({static_cast<uint32_t>(start), static_cast<uint8_t>(prefix)});
      start += uint64_t{1} << (32 - prefix);
    }
  }
  return blocks;
}

void RoutingConfig::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_string(w.key("mode"), to_text(mode));
  json::write_list(w.key("cidrs"), cidrs, [](std::string& o, const std::string& c) { json::write_string(o, c); });
  w.end();
}

Result<RoutingConfig> RoutingConfig::deserialize(const json::Value& v) {
  RoutingConfig r;
  TRY(json::read_record(v, "struct RoutingConfig",
                        {
                            {"mode", json::Presence::defaulted, json::into(r.mode, read_routing_mode)},
                            {"cidrs", json::Presence::defaulted, json::into(r.cidrs, json::read_string_list)},
                        },
                        json::UnknownKeys::refuse));
  return r;
}

Result<void> EngineConfig::validate() const {
  bool upper = country.size() == 2 && country[0] >= 'A' && country[0] <= 'Z' && country[1] >= 'A' && country[1] <= 'Z';
  if (!upper) return Error("Country must be a two-letter uppercase code");
  if (mtu < min_mtu || mtu > max_mtu) {
    return Error("MTU must be between " + std::to_string(min_mtu) + " and " + std::to_string(max_mtu));
  }
  TRY(validate_broker_url(apiUrl));
  TRY(check_list(routing));
  return success();
}

void EngineConfig::serialize(std::string& out) const {
  json::ObjectWriter w(out);
  json::write_string(w.key("mode"), to_text(mode));
  json::write_string(w.key("country"), country);
  json::write_u64(w.key("mtu"), mtu);
  json::write_string(w.key("apiUrl"), apiUrl);
  routing.serialize(w.key("routing"));
  w.end();
}

Result<EngineConfig> EngineConfig::deserialize(const json::Value& v) {
  EngineConfig c;
  TRY(json::read_record(v, "struct EngineConfig",
                        {
                            {"mode", json::Presence::required, json::into(c.mode, read_mode)},
                            {"country", json::Presence::required, json::into(c.country, json::read_string)},
                            {"mtu", json::Presence::required, json::into(c.mtu, json::read_u16)},
                            {"apiUrl", json::Presence::required, json::into(c.apiUrl, json::read_string)},
                            {"routing", json::Presence::defaulted, json::into(c.routing, RoutingConfig::deserialize)},
                        },
                        json::UnknownKeys::skip));
  return c;
}

}  // namespace zandro::api
