#include "main/async_main.h"

#include <utility>

#include "async/cancellation.h"
#include "async/runtime.h"
#include "daemon/daemon.h"
#include "main/foreground.h"
#include "main/launcher.h"
#include "main/option_config.h"
#include "main/shutdown_signal.h"

namespace zandro::main {
namespace {

Task<Result<void>> run_service(Args args) {
  async::CancellationToken main_token;
  auto signal_task = async::spawn(cancel_on_signal_task(main_token));
  auto service = daemon::run(config_from_options(args, api::Mode::server), control_socket_path(args), main_token);
  Result<void> result = co_await std::move(service);
  signal_task.abort();
  [[maybe_unused]] auto ended = co_await signal_task.join();
  co_return result;
}

}  // namespace

Task<Result<void>> async_main(Args args) {
  if (args.launch_app) {
    auto launcher = run_launcher(control_socket_path(args), std::move(args.app_command));
    co_return co_await std::move(launcher);
  }
  if (!args.app_command.empty()) co_return Error("A program is only accepted with --launch-app");
  if (args.stdio || args.client || args.server) {
    auto session = run_foreground(std::move(args));
    co_return co_await std::move(session);
  }
  auto service = run_service(std::move(args));
  co_return co_await std::move(service);
}

}  // namespace zandro::main
