#include "daemon/daemon.h"

#include <optional>

#include "apps/nft.h"
#include "async/first_of.h"
#include "async/runtime.h"
#include "async/semaphore.h"
#include "async/task.h"
#include "daemon/accept_connection.h"
#include "daemon/command_executor.h"
#include "daemon/connection_task.h"
#include "daemon/open_file_limit.h"
#include "daemon/sharing_supervisor.h"
#include "daemon/status_watcher.h"
#include "tunnel/cleanup.h"

namespace zandro::daemon {

namespace {

constexpr int connection_limit = 32;

Task<Result<void>> as_set_task(Task<void> body) {
  co_await std::move(body);
  co_return success();
}

// With no connection task running there is nothing to wait for, and the wait
// lasts until the accept loop's next pass cuts it short.
Task<void> next_connection_end(async::TaskSet& connections) {
  if (connections.empty()) co_await async::CancellationToken().cancelled();
  (void)co_await connections.join_next();
}

std::string how_it_ended(const Result<void>& end) {
  return end.ok() ? "task returned" : end.error().chain();
}

}  // namespace

Task<Result<void>> run(api::EngineConfig config, std::string socket_path, async::CancellationToken main_token) {
  auto valid = config.validate();
  if (!valid) co_return std::move(valid).error();
  raise_open_file_limit();

  async::Runtime& runtime = async::Runtime::current();
  // Dropped on every way out: removes the socket file, then releases the lock.
  auto bound = ipc::ControlListener::bind(runtime.main_executor(), socket_path);
  if (!bound) co_return std::move(bound).error();
  ipc::ControlListener listener = std::move(bound).value();

  // Before the first connection is accepted, so that no session can start
  // while routing of an earlier run is still in place.
  auto routes_cleaned = co_await tunnel::cleanup_stale();
  if (!routes_cleaned) co_return std::move(routes_cleaned).error();
  auto apps_cleanup = apps::cleanup_stale();
  auto apps_cleaned = co_await std::move(apps_cleanup);
  if (!apps_cleaned) co_return std::move(apps_cleaned).error();

  // Declared in the order of creation, so that they are released in the
  // reverse one after the tasks have ended: the connection tasks' set first,
  // the control listener last.
  runtime::StatusSender sharing_status(api::Status::stopped());
  StatusReceiver sharing_receiver = sharing_status.subscribe();
  runtime::StatusSender vpn_status(api::Status::stopped());
  StatusReceiver vpn_receiver = vpn_status.subscribe();
  ServiceStatusSender service_status(api::ServiceStatus{});
  ServiceStatusReceiver service_receiver = service_status.subscribe();
  async::CancellationToken service_token = main_token.child();
  async::TaskSet service_tasks(runtime.worker_executor());
  service_tasks.spawn(as_set_task(sharing_supervisor(std::move(config), std::move(sharing_status), service_token)));
  service_tasks.spawn(as_set_task(
      status_watcher(std::move(sharing_receiver), std::move(vpn_receiver), std::move(service_status), service_token)));
  auto [commands, command_receiver] = async::make_queue<ServiceCommand>(command_queue_capacity);
  service_tasks.spawn(as_set_task(command_executor(std::move(command_receiver), std::move(vpn_status), service_token)));
  std::shared_ptr<async::Semaphore> connection_permits = async::Semaphore::create(connection_limit);
  async::TaskSet connections(runtime.worker_executor());

  std::optional<Error> exit_error;
  while (true) {
    auto next_event = async::first_of(main_token.cancelled(), accept_connection(listener, runtime.worker_executor()),
                                      service_tasks.join_next(), next_connection_end(connections));
    auto [stopped, accepted, service_end, connection_end] = co_await std::move(next_event);
    if (stopped) break;
    if (service_end) {
      if (!main_token.is_cancelled() && *service_end) {
        exit_error = Error("Service task stopped unexpectedly: " + how_it_ended(**service_end));
      }
      break;
    }
    if (!accepted) continue;
    if (!accepted->ok()) {
      exit_error = std::move(*accepted).error();
      break;
    }
    auto [stream, peer] = std::move(*accepted).value();
    // Surplus connections are closed at once, unanswered: waiting for a free
    // permit would let a flood of connections hold up the accept loop.
    auto permit = connection_permits->try_acquire();
    if (!permit) continue;
    connections.spawn(as_set_task(
        connection_task(std::move(stream), peer, std::move(*permit), service_receiver, commands, service_token)));
  }

  service_token.cancel();
  while (co_await service_tasks.join_next()) {
  }
  while (co_await connections.join_next()) {
  }
  if (exit_error) co_return std::move(*exit_error);
  co_return success();
}

}  // namespace zandro::daemon
