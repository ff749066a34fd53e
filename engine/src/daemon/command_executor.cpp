#include "daemon/command_executor.h"

#include <optional>

#include "apps/launch_admission.h"
#include "apps/nft.h"
#include "async/first_of.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "daemon/log_target.h"
#include "daemon/status_room.h"
#include "diagnostics/log.h"
#include "tunnel/cleanup.h"

namespace zandro::daemon {

namespace {

struct Session {
  async::JoinHandle<Result<void>> task;
  async::CancellationToken cancel;
};

const api::EngineConfig* connect_config(const ipc::Request& request) {
  if (const auto* c = std::get_if<ipc::Request::Connect>(&request.kind)) return &c->config;
  if (const auto* c = std::get_if<ipc::Request::ConnectSplit>(&request.kind)) return &c->config;
  if (const auto* c = std::get_if<ipc::Request::ConnectApps>(&request.kind)) return &c->config;
  return nullptr;
}

api::Status starting_status(const api::RoutingConfig& routing) {
  api::Status s = api::Status::stopped();
  s.phase = api::phase::starting;
  s.mode = api::Mode::client;
  s.routing = routing;
  return s;
}

ipc::Response reply_for(const Result<void>& outcome) {
  if (outcome.ok()) return {ipc::Response::Accepted{}};
  return {ipc::Response::Error{outcome.error().chain()}};
}

class CommandExecutor {
 public:
  CommandExecutor(runtime::StatusSender status, async::CancellationToken token,
                  std::chrono::steady_clock::duration stop_wait)
      : status_(std::move(status)), token_(std::move(token)), stop_wait_(stop_wait) {}

  // A session that ended by itself is noticed only here, before each command.
  Task<void> reap() {
    if (session_ && session_->task.is_finished()) co_await collect_session();
  }

  Task<ipc::Response> execute(ipc::Request request, ipc::PeerCredentials peer) {
    Result<void> outcome;
    if (const api::EngineConfig* config = connect_config(request)) {
      bool apps_command = std::holds_alternative<ipc::Request::ConnectApps>(request.kind);
      auto connecting = connect(*config, apps_command, peer);
      outcome = co_await std::move(connecting);
    } else if (std::holds_alternative<ipc::Request::Disconnect>(request.kind)) {
      outcome = co_await disconnect();
    } else if (std::holds_alternative<ipc::Request::PrepareApp>(request.kind)) {
      auto preparing = prepare_app(peer);
      outcome = co_await std::move(preparing);
    } else {
      outcome = Error("Invalid control command");
    }
    co_return reply_for(outcome);
  }

  // At shutdown a running session still gets to restore routing, however
  // long that takes.
  Task<void> stop_session() {
    if (!session_) co_return;
    session_->cancel.cancel();
    co_await collect_session();
  }

 private:
  // Waits for the session task to end and takes it out of the state. The
  // session has published its own final status unless its task failed.
  Task<void> collect_session() {
    auto ended = co_await session_->task.join();
    session_.reset();
    if (!ended.ok()) {
      auto handling = after_task_failure(std::move(ended).error());
      co_await std::move(handling);
    }
  }

  Task<Result<void>> connect(api::EngineConfig config, bool apps_command, ipc::PeerCredentials peer) {
    if (apps_command != (config.routing.mode == api::RoutingMode::apps)) {
      co_return Error("Application routing requires connectApps with application mode");
    }
    if (session_) co_return Error("VPN is already running or restoring routes");
    if (config.mode == api::Mode::server) {
      co_return Error("Sharing runs automatically; connect requests must use client mode");
    }
    auto valid = config.validate();
    if (!valid) co_return std::move(valid).error();
    // Before anything is installed: once published, a record too large for
    // a frame would break every status and watch reply until the next session.
    auto room = check_status_room(config);
    if (!room) co_return std::move(room).error();
    std::optional<apps::AppRouting> app_routing;
    if (apps_command) {
      if (!peer.uid) co_return Error("Application routing requires an authenticated Linux user");
      app_routing = apps::AppRouting{std::make_shared<apps::AppRoutingContext>(), *peer.uid};
    }
    if (app_routing_) {
      auto removing = apps::remove(app_routing_->context);
      auto removed = co_await std::move(removing);
      if (!removed) co_return Error("Previous application routing still needs cleanup", std::move(removed).error());
    }

    app_routing_ = app_routing;
    async::CancellationToken cancel = token_.child();
    status_.send(starting_status(config.routing));
    runtime::SessionParams params{std::move(config), status_, cancel, std::move(app_routing), true};
    session_ = Session{async::spawn(runtime::run(std::move(params))), cancel};
    co_return success();
  }

  Task<Result<void>> disconnect() {
    if (!session_) {
      if (!app_routing_) co_return success();
      auto removing = apps::remove(app_routing_->context);
      co_return co_await std::move(removing);
    }
    session_->cancel.cancel();
    mark_stopping();
    auto waiting = async::first_of(session_->task.join(), async::sleep_for(stop_wait_));
    auto [ended, waited] = co_await std::move(waiting);
    if (!ended) co_return Error("VPN is still restoring routes; try disconnecting again");
    session_.reset();
    if (!ended->ok()) {
      Error failure = std::move(*ended).error();
      auto handling = after_task_failure(failure);
      co_await std::move(handling);
      co_return Error("VPN task failed", std::move(failure));
    }
    co_return std::move(*ended).value();
  }

  Task<Result<void>> prepare_app(ipc::PeerCredentials peer) {
    if (status_.get().phase != api::phase::connected) {
      co_return Error("Connect the VPN in application mode before launching an app");
    }
    if (!app_routing_) co_return Error("Select application mode before launching an app");
    auto admitting = apps::prepare_launch(peer, *app_routing_);
    co_return co_await std::move(admitting);
  }

  // A session that has already published its final phase keeps it: nothing
  // would ever replace a "stopping" written over it.
  void mark_stopping() {
    if (session_->task.is_finished()) return;
    status_.modify([](api::Status& s) {
      if (s.phase != api::phase::stopped && s.phase != api::phase::error) s.phase = api::phase::stopping;
    });
  }

  // A session task that threw or was aborted published no final status and
  // never reached its own teardown, so its routing may still be installed.
  Task<void> after_task_failure(Error failure) {
    std::string described = api::status_message(Error("VPN task failed", std::move(failure)));
    status_.modify([&](api::Status& s) {
      s.phase = api::phase::error;
      s.message = described;
    });
    if (app_routing_) {
      auto removing = apps::remove(app_routing_->context);
      auto removed = co_await std::move(removing);
      if (!removed) {
        LOG_WARN(log_target, "Application routing of a failed VPN session could not be removed",
                 log::display("error", removed.error().message()));
      }
    }
    auto cleaned = co_await tunnel::cleanup_stale();
    if (!cleaned) {
      LOG_WARN(log_target, "Routing of a failed VPN session could not be removed",
               log::display("error", cleaned.error().message()));
    }
  }

  runtime::StatusSender status_;
  async::CancellationToken token_;
  std::chrono::steady_clock::duration stop_wait_;
  std::optional<Session> session_;
  // Outlives the session: the next connect replaces it.
  std::optional<apps::AppRouting> app_routing_;
};

}  // namespace

Task<void> command_executor(CommandReceiver commands, runtime::StatusSender vpn_status, async::CancellationToken token,
                            std::chrono::steady_clock::duration stop_wait) {
  CommandExecutor executor(std::move(vpn_status), token, stop_wait);
  while (true) {
    auto waiting = async::first_of(token.cancelled(), commands.receive());
    auto [cancelled, received] = co_await std::move(waiting);
    // A command taken together with the cancellation goes unanswered, like
    // those still in the queue.
    if (cancelled || !received || !*received) break;
    ServiceCommand command = std::move(**received);
    co_await executor.reap();
    auto executing = executor.execute(std::move(command.request), command.credentials);
    ipc::Response reply = co_await std::move(executing);
    command.reply.send(std::move(reply));
  }
  co_await executor.stop_session();
}

}  // namespace zandro::daemon
