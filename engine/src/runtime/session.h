#pragma once

// The entry of every engine session: a client session (the VPN) or an
// exit-peer run (sharing).

#include <cstdint>
#include <memory>
#include <optional>

#include "api/config.h"
#include "api/status.h"
#include "apps/app_routing_context.h"
#include "async/cancellation.h"
#include "async/watch.h"
#include "base/result.h"
#include "ice/traffic_counters.h"

namespace zandro::runtime {

using StatusSender = async::WatchSender<api::Status>;

struct SessionParams {
  api::EngineConfig config;
  StatusSender status;
  async::CancellationToken cancel;
  std::optional<apps::AppRouting> app_routing;
  // Set only when the local service's command executor started the session.
  bool service = false;
};

using TrafficCounters = ice::TrafficCounters;

// Runs one session until it ends or its token is cancelled, publishing its
// status through params.status. Returns the error that ended it, if any; a
// cancelled session may return either, so callers test the token first.
Task<Result<void>> run(SessionParams params);

// Copies the counters into the status every second; runs until aborted.
Task<void> publish_traffic_task(std::shared_ptr<TrafficCounters> counters, StatusSender status);

}  // namespace zandro::runtime
