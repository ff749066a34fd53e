#pragma once

#include "api/config.h"

namespace zandro::test_support {

// A valid client configuration; split modes get a one-entry list.
inline api::EngineConfig client_config(api::RoutingMode routing = api::RoutingMode::all) {
  api::EngineConfig c;
  c.mode = api::Mode::client;
  c.country = "DE";
  c.mtu = 1350;
  c.apiUrl = "https://broker.zandro.net";
  c.routing.mode = routing;
  if (routing == api::RoutingMode::include || routing == api::RoutingMode::exclude) c.routing.cidrs = {"10.0.0.0/8"};
  return c;
}

}  // namespace zandro::test_support
