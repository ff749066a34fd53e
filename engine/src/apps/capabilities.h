#pragma once

// Reading a process's capabilities from the text of its /proc status, so that
// the clean-up of a stale application routing table is skipped by a process
// without CAP_NET_ADMIN, which could not touch nftables anyway. Pure parsing:
// callers read the file.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zandro::apps {

// The effective capability set from the text of /proc/self/status: the first
// line beginning with "CapEff:" and a tab decides. Nothing when there is no
// such line or its value is not a hexadecimal number of at most 64 bits.
std::optional<uint64_t> effective_capabilities(std::string_view status);

// Whether that set holds CAP_NET_ADMIN; an unreadable set counts as not.
bool holds_net_admin(std::string_view status);

}  // namespace zandro::apps
