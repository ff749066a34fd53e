#pragma once

// The IPv4 ranges no packet through the tunnel may reach or come from: this
// network, the private and shared ranges, loopback, link-local, multicast and
// the reserved range. The exit relay refuses them as destinations, so that a
// client reaches nothing on the exit host's side but the public internet; the
// client drops tunnel packets that claim one as their source, since no reply
// through an exit can come from there. Pure and stateless.

#include <cstdint>

namespace zandro::net {

// Whether `address` (IPv4, host order) lies in a refused range. Everything
// else, documentation ranges included, is public.
bool is_refused_destination(uint32_t address);

}  // namespace zandro::net
