#pragma once

// Route and rule messages shaped like the ones the engine installs.

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "tunnel/netlink_message.h"

namespace zandro::tunnel::testing {

inline NetlinkMessage rule_message(std::optional<uint32_t> priority, uint8_t header_table,
                                   std::optional<uint32_t> table, std::optional<uint8_t> protocol,
                                   std::optional<std::string> input_interface = std::nullopt) {
  fib_rule_hdr header{};
  header.family = AF_INET;
  header.table = header_table;
  header.action = FR_ACT_TO_TBL;
  MessageBuilder message(header);
  if (priority) message.u32(FRA_PRIORITY, *priority);
  if (table) message.u32(FRA_TABLE, *table);
  if (protocol) message.u8(FRA_PROTOCOL, *protocol);
  if (input_interface) message.string(FRA_IFNAME, *input_interface);
  return message.take();
}

// A route to destination/24: through the interface when one is given, a throw
// route otherwise.
inline NetlinkMessage route_message(const char* destination, uint8_t protocol, std::optional<uint32_t> table,
                                    std::optional<uint32_t> output_interface) {
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = 24;
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = protocol;
  header.rtm_scope = output_interface ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  header.rtm_type = output_interface ? RTN_UNICAST : RTN_THROW;
  MessageBuilder message(header);
  if (table) message.u32(RTA_TABLE, *table);
  in_addr address{};
  ::inet_pton(AF_INET, destination, &address);
  message.attribute(RTA_DST, &address, sizeof address);
  if (output_interface) message.u32(RTA_OIF, *output_interface);
  return message.take();
}

}  // namespace zandro::tunnel::testing
