/*
 * Creates the permit pools and takes a flow's two permits together or not at all.
 */
#include "proxy/flow_limits.h"

namespace zandro::proxy {

std::shared_ptr<FlowLimits> FlowLimits::create() {
  return std::make_shared<FlowLimits>(
      FlowLimits{async::Semaphore::create(run_tcp_flows), async::Semaphore::create(run_udp_flows)});
}

FlowLimit::FlowLimit(int session_permits, std::shared_ptr<async::Semaphore> shared)
    : session_(async::Semaphore::create(session_permits)), shared_(std::move(shared)) {}

std::optional<PermitPair> FlowLimit::try_acquire() {
  // The session's pool is asked first, so a session at its own limit takes nothing from the shared
  // pool.
  auto session = session_->try_acquire();
  if (!session) return std::nullopt;
  auto shared = shared_->try_acquire();
  if (!shared) return std::nullopt;
  return PermitPair{std::move(*session), std::move(*shared)};
}

}  // namespace zandro::proxy
