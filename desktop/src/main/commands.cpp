#include "main/commands.h"

#include "commands/applications.h"
#include "commands/reports.h"
#include "commands/service_commands.h"
#include "shell/dispatcher.h"

namespace zandro::commands {

namespace {

// A name not in this table is answered by the shell's not-found error.
const shell::Dispatcher& product_commands() {
  static const shell::Dispatcher dispatcher = [] {
    shell::Dispatcher d;
    add_service_commands(d);
    applications::add_application_commands(d);
    reports::add_report_commands(d);
    return d;
  }();
  return dispatcher;
}

}  // namespace

bool invoke_handler(shell::Call& call) {
  return product_commands().invoke(call);
}

}  // namespace zandro::commands
