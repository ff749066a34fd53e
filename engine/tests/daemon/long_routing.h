#pragma once

// Split lists at the edge of what the service's status replies can carry.
// The entries are padded with spaces, which parsing trims but the status
// record keeps, so that the edge lies well within the 128 entries allowed.

#include <string>

#include "daemon/status_room.h"
#include "support/client_config.h"

namespace zandro::daemon {

// A split-tunnel configuration of `entries` padded entries.
inline api::EngineConfig padded_split_config(size_t entries) {
  api::EngineConfig config = test_support::client_config(api::RoutingMode::include);
  config.routing.cidrs.clear();
  for (size_t i = 0; i < entries; ++i) {
    config.routing.cidrs.push_back(std::string(100, ' ') + "10." + std::to_string(i) + ".0.0/16");
  }
  return config;
}

// The first number of padded entries that the status no longer has room for.
inline size_t first_padded_list_without_room() {
  size_t entries = 1;
  while (entries <= api::max_cidrs && check_status_room(padded_split_config(entries)).ok()) ++entries;
  return entries;
}

}  // namespace zandro::daemon
