#include "runtime/session.h"

#include <chrono>

#include "async/runtime.h"
#include "async/timeout.h"
#include "runtime/session_bodies.h"

namespace zandro::runtime {

namespace {

// The routing modes a client session may use depend on who started it: split
// and application routing need the local service.
Result<void> check_routing(const SessionParams& params) {
  if (params.config.mode != api::Mode::client) return success();
  const char* split_needs_service = "Split tunneling requires the local service; use the desktop app to connect";
  switch (params.config.routing.mode) {
    case api::RoutingMode::apps:
      if (!params.app_routing) return Error("Application routing requires an authenticated local service connection");
      if (!params.service) return Error(split_needs_service);
      return success();
    case api::RoutingMode::include:
    case api::RoutingMode::exclude:
      if (!params.service) return Error(split_needs_service);
      return success();
    case api::RoutingMode::all: return success();
  }
  return success();
}

api::Status starting_status(const api::EngineConfig& config) {
  api::Status s = api::Status::stopped();
  s.phase = api::phase::starting;
  s.mode = config.mode;
  if (config.mode == api::Mode::client) s.routing = config.routing;
  return s;
}

void copy_counters(const TrafficCounters& counters, api::Status& s) {
  s.bytesSent = counters.sent.load();
  s.bytesReceived = counters.received.load();
}

}  // namespace

Task<void> publish_traffic_task(std::shared_ptr<TrafficCounters> counters, StatusSender status) {
  while (true) {
    co_await async::sleep_for(std::chrono::seconds(1));
    status.modify([&](api::Status& s) { copy_counters(*counters, s); });
  }
}

Task<Result<void>> run(SessionParams params) {
  auto valid = params.config.validate();
  if (!valid) co_return std::move(valid).error();
  auto allowed = check_routing(params);
  if (!allowed) co_return std::move(allowed).error();
  auto created = api::Api::create(params.config.apiUrl);
  if (!created) co_return std::move(created).error();
  api::Api api = std::move(created).value();

  params.status.send(starting_status(params.config));
  auto counters = std::make_shared<TrafficCounters>();
  auto traffic = async::spawn(publish_traffic_task(counters, params.status));

  SessionContext session{params, api, counters};
  // Not a conditional expression: g++ 12 miscompiles co_await inside one.
  Result<void> result;
  if (params.config.mode == api::Mode::client) {
    result = co_await run_client(session);
  } else {
    result = co_await run_exit_peer(session);
  }

  traffic.abort();
  (void)co_await traffic.join();
  params.status.modify([&](api::Status& s) { copy_counters(*counters, s); });
  params.status.modify([&](api::Status& s) {
    s.phase = result ? api::phase::stopped : api::phase::error;
    s.message = result ? std::string() : api::status_message(result.error());
    s.peers = 0;
    s.localIp.reset();
    s.peer.reset();
  });
  co_return result;
}

}  // namespace zandro::runtime
