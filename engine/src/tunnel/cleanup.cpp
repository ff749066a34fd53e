#include "tunnel/cleanup.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <string>
#include <vector>

#include "tunnel/route_records.h"

namespace zandro::tunnel {

namespace {

constexpr uint16_t delete_flags = NLM_F_REQUEST | NLM_F_ACK;

// Tries to delete each entry, newest first; returns the entries that stayed,
// in the order they were tried.
Task<std::vector<NetlinkMessage>> delete_newest_first(NetlinkConnection& connection, uint16_t type,
                                                      std::vector<NetlinkMessage>& entries,
                                                      std::vector<std::string>& failures) {
  std::vector<NetlinkMessage> kept;
  while (!entries.empty()) {
    NetlinkMessage entry = std::move(entries.back());
    entries.pop_back();
    auto deleted = co_await connection.request(type, delete_flags, entry);
    if (!deleted.ok()) {
      failures.push_back(deleted.error().chain());
      kept.push_back(std::move(entry));
    }
  }
  co_return kept;
}

bool rule_table_fits(uint32_t priority, uint32_t table) {
  switch (priority) {
    case first_rule_priority: return table == main_table;
    case first_rule_priority + 1:
    case first_rule_priority + 2: return table == main_table || table == tunnel_table;
    case first_rule_priority + 3: return table == tunnel_table;
    default: return false;
  }
}

}  // namespace

Task<Result<void>> cleanup_routes(NetlinkRouting& routing) {
  std::vector<std::string> failures;
  routing.rules = co_await delete_newest_first(*routing.handle, RTM_DELRULE, routing.rules, failures);
  routing.routes = co_await delete_newest_first(*routing.handle, RTM_DELROUTE, routing.routes, failures);
  if (failures.empty()) co_return success();
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) joined += "; ";
    joined += failure;
  }
  co_return Error("Route cleanup failed: " + joined);
}

bool is_stale_rule(std::span<const uint8_t> rule) {
  auto header = message_header<fib_rule_hdr>(rule);
  if (!header) return false;
  auto protocol = find_u8(rule, sizeof *header, FRA_PROTOCOL);
  auto priority = find_u32(rule, sizeof *header, FRA_PRIORITY);
  uint32_t table = find_u32(rule, sizeof *header, FRA_TABLE).value_or(header->table);
  return protocol == route_protocol && priority && rule_table_fits(*priority, table);
}

bool is_stale_route(std::span<const uint8_t> route) {
  auto header = message_header<rtmsg>(route);
  if (!header) return false;
  return header->rtm_protocol == route_protocol && find_u32(route, sizeof *header, RTA_TABLE) == tunnel_table;
}

Task<Result<void>> cleanup_stale() {
  auto opened = netlink_handle();
  if (!opened.ok()) co_return std::move(opened).error();
  NetlinkRouting routing = std::move(opened).value();

  auto rules = co_await dump_rules(routing.handle);
  if (!rules.ok()) co_return std::move(rules).error();
  auto routes = co_await dump_routes(routing.handle);
  if (!routes.ok()) co_return std::move(routes).error();

  for (auto& rule : *rules) {
    if (is_stale_rule(rule)) routing.rules.push_back(std::move(rule));
  }
  for (auto& route : *routes) {
    if (is_stale_route(route)) routing.routes.push_back(std::move(route));
  }
  auto cleaned = co_await cleanup_routes(routing);
  co_return cleaned;
}

}  // namespace zandro::tunnel
