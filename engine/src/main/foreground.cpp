#include "main/foreground.h"

#include <optional>
#include <string>
#include <utility>

#include "api/config.h"
#include "api/status.h"
#include "async/cancellation.h"
#include "async/runtime.h"
#include "json/read.h"
#include "main/option_config.h"
#include "main/session_tasks.h"
#include "main/stdin_reader.h"
#include "runtime/session.h"

namespace zandro::main {
namespace {

Task<Result<api::EngineConfig>> read_config_line(StdinReader& input) {
  auto read = co_await input.read_line();
  std::string line = CO_TRY(std::move(read));
  if (line.empty() || line.back() != '\n') co_return Error("Missing or oversized engine configuration");
  auto config = json::from_text(line, api::EngineConfig::deserialize);
  if (!config) co_return Error("Invalid engine configuration", std::move(config).error());
  co_return std::move(config).value();
}

}  // namespace

Task<Result<void>> run_foreground(Args args) {
  StdinReader input;
  api::EngineConfig config;
  if (args.stdio) {
    auto read = co_await read_config_line(input);
    config = CO_TRY(std::move(read));
  } else {
    config = config_from_options(args, args.server ? api::Mode::server : api::Mode::client);
  }
  CO_TRY(config.validate());

  async::CancellationToken token;
  runtime::StatusSender status(api::Status::stopped());
  auto printer = async::spawn(print_status_task(status.subscribe()));
  auto stopper = async::spawn(stop_session_task(std::move(input), args.stdio, token));

  runtime::SessionParams params{std::move(config), std::move(status), token, std::nullopt, false};
  auto session = runtime::run(std::move(params));
  Result<void> result = co_await std::move(session);

  // A stop read or signal wait still pending is abandoned; the printer ends by
  // itself once it has written the session's last status.
  stopper.abort();
  [[maybe_unused]] auto stopped = co_await stopper.join();
  [[maybe_unused]] auto printed = co_await printer.join();
  co_return result;
}

}  // namespace zandro::main
