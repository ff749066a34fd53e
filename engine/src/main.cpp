#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <variant>

#include "async/runtime.h"
#include "base/error.h"
#include "diagnostics/log.h"
#include "main/args.h"
#include "main/async_main.h"
#include "main/error_report.h"

namespace {

int report_failure(const zandro::Error& error) {
  std::string report = zandro::main::format_error_report(error);
  std::fwrite(report.data(), 1, report.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using zandro::main::CommandLineExit;
  auto parsed = zandro::main::parse_command_line(argc, argv);
  if (const auto* exit = std::get_if<CommandLineExit>(&parsed)) {
    std::FILE* stream = exit->stream == CommandLineExit::Stream::out ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    return exit->status;
  }
  // A write to a socket or pipe whose reader has gone must fail, not end the
  // process. Programs the engine starts get the default action back.
  std::signal(SIGPIPE, SIG_IGN);
  zandro::log::install(std::getenv("ZANDRO_LOG"));

  zandro::Result<void> outcome;
  {
    std::optional<zandro::async::Runtime> runtime;
    try {
      runtime.emplace();
    } catch (const std::system_error& e) {
      return report_failure(zandro::Error::system(e.code().value()));
    }
    try {
      outcome = runtime->block_on(zandro::main::async_main(std::get<zandro::main::Args>(std::move(parsed))));
    } catch (...) {
      outcome = zandro::async::task_failure(std::current_exception());
    }
  }
  return outcome.ok() ? 0 : report_failure(outcome.error());
}
