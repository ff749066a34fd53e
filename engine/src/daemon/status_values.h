#pragma once

#include "api/status.h"
#include "async/watch.h"

namespace zandro::daemon {

// The watched values of the service: one per side, and the pair of both that
// control connections read.
using StatusReceiver = async::WatchReceiver<api::Status>;
using ServiceStatusSender = async::WatchSender<api::ServiceStatus>;
using ServiceStatusReceiver = async::WatchReceiver<api::ServiceStatus>;

}  // namespace zandro::daemon
