#pragma once

// What a test in the same process can learn from the scripted sessions.

#include <memory>

#include "apps/app_routing_context.h"

namespace zandro::testing {

// How many exit-peer sessions have started in this process.
int scripted_exit_peer_runs();

// The application-routing context of the latest client session that had one.
std::shared_ptr<apps::AppRoutingContext> scripted_app_routing_context();

}  // namespace zandro::testing
