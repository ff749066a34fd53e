#include "main/commands.h"

#include "main/dispatcher.h"

namespace zandro::commands {

namespace {

// The application's commands join this table as their bodies are written; a
// name not in it is answered by the shell's not-found error.
const Dispatcher& product_commands() {
  static const Dispatcher dispatcher;
  return dispatcher;
}

}  // namespace

bool invoke_handler(shell::Call& call) {
  return product_commands().invoke(call);
}

}  // namespace zandro::commands
