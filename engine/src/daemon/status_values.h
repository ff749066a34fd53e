#pragma once

// The service's watched status values. Each side's (sharing, VPN) is published
// by the one task that runs that side, and the combined value only by the
// status watcher; connections only read them.

#include "api/status.h"
#include "async/watch.h"

namespace zandro::daemon {

// The watched values of the service: one per side, and the pair of both that
// control connections read.
using StatusReceiver = async::WatchReceiver<api::Status>;
using ServiceStatusSender = async::WatchSender<api::ServiceStatus>;
using ServiceStatusReceiver = async::WatchReceiver<api::ServiceStatus>;

}  // namespace zandro::daemon
