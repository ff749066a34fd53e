#pragma once

// The one long-running task of the application: it keeps a watch stream open
// to the local service and relays every status line to the page as the
// `engine-status` event. After any failure it reports both sides as
// unavailable, with the failure's text, and tries again after a pause: the
// page always hears either the service's status or why there is none.

#include <chrono>
#include <functional>
#include <string>

#include "api/status.h"
#include "async/asio.h"

namespace zandro::shell {
class Application;
}

namespace zandro::service {

inline constexpr std::string_view engine_status_event = "engine-status";
inline constexpr std::chrono::seconds watch_retry_delay{2};

// Where events go: the event's name and its payload as compact JSON.
using EventSink = std::function<void(std::string event, std::string payload_json)>;

// One `engine-status` event. A sink that fails is ignored: the watcher must
// outlive any window.
void emit_engine_status(const EventSink& sink, const api::ServiceStatus& status);

// One watch connection: relays each status as it comes, in order, repeats
// included, until the stream fails; returns the failure's text.
Task<std::string> relay_watch_stream(EventSink sink);

// Never returns: relay, report unavailable, wait `retry_delay`, again.
Task<void> watch_status(EventSink sink, std::chrono::steady_clock::duration retry_delay = watch_retry_delay);

// The setup step's part: starts the watcher for the application's page on the
// runtime's workers. Nothing keeps or stops it; it ends with the process.
void start_status_watcher(shell::Application& application);

}  // namespace zandro::service
