#include "tunnel/route_records.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace zandro::tunnel {

namespace {

constexpr uint16_t add_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
constexpr uint16_t dump_flags = NLM_F_REQUEST | NLM_F_DUMP;
constexpr uint16_t delete_flags = NLM_F_REQUEST | NLM_F_ACK;

Task<Result<void>> add(NetlinkRouting& routing, uint16_t type, NetlinkMessage message,
                       std::vector<NetlinkMessage>& record) {
  auto added = co_await routing.handle->request(type, add_flags, message);
  if (!added.ok()) co_return std::move(added).error();
  record.push_back(std::move(message));
  co_return success();
}

}  // namespace

Task<Result<void>> add_route(NetlinkRouting& routing, NetlinkMessage route) {
  return add(routing, RTM_NEWROUTE, std::move(route), routing.routes);
}

Task<Result<void>> add_rule(NetlinkRouting& routing, NetlinkMessage rule) {
  return add(routing, RTM_NEWRULE, std::move(rule), routing.rules);
}

Task<Result<void>> remove_route(NetlinkRouting& routing, size_t index) {
  NetlinkMessage route = routing.routes.at(index);
  auto removed = co_await routing.handle->request(RTM_DELROUTE, delete_flags, std::move(route));
  if (!removed.ok()) co_return std::move(removed).error();
  routing.routes.erase(routing.routes.begin() + static_cast<std::ptrdiff_t>(index));
  co_return success();
}

Task<Result<std::vector<NetlinkMessage>>> dump_rules(std::shared_ptr<NetlinkConnection> connection) {
  fib_rule_hdr header{};
  header.family = AF_INET;
  auto dumped = co_await connection->request(RTM_GETRULE, dump_flags, MessageBuilder(header).take());
  co_return dumped;
}

Task<Result<std::vector<NetlinkMessage>>> dump_routes(std::shared_ptr<NetlinkConnection> connection) {
  // The header of an empty route; the kernel lists every table regardless.
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = RTPROT_STATIC;
  header.rtm_scope = RT_SCOPE_UNIVERSE;
  header.rtm_type = RTN_UNICAST;
  auto dumped = co_await connection->request(RTM_GETROUTE, dump_flags, MessageBuilder(header).take());
  co_return dumped;
}

}  // namespace zandro::tunnel
