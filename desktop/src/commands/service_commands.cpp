/*
 * Connects command names from the page to the functions that carry them out, and handles saving
 * settings itself. Arguments are checked first, and a failure becomes an error answer carrying its
 * message.
 */
#include "commands/service_commands.h"

#include "commands/audit_command.h"
#include "commands/connection_commands.h"
#include "commands/countries.h"
#include "commands/settings_file.h"

namespace zandro::commands {

shell::Answer save_settings(const shell::Call& call) {
  Result<const json::Value*> argument = shell::argument(call, "settings");
  if (!argument) return shell::Answer::error(argument.error().message());
  Result<settings::Settings> read = settings::Settings::read(**argument);
  if (!read) return shell::Answer::error(shell::invalid_argument(call, "settings", read.error().message()).message());
  // The answer is built from what save returns, not from the argument, so the page gets the
  // settings as save reports them.
  Result<settings::Settings> stored = settings::save(std::move(read).value());
  if (!stored) return shell::Answer::error(stored.error().message());
  std::string out;
  stored->write_compact(out);
  return shell::Answer::value(std::move(out));
}

void add_service_commands(shell::Dispatcher& dispatcher) {
  // Saving answers directly with a finished value; the handlers below return tasks that may wait.
  dispatcher.add_inline("save_settings", save_settings);
  dispatcher.add_task("bootstrap", [](const shell::Call&) { return bootstrap(); });
  dispatcher.add_task("connect_vpn", [](const shell::Call&) { return connect_vpn(); });
  dispatcher.add_task("disconnect_vpn", [](const shell::Call&) { return disconnect_vpn(); });
  dispatcher.add_task("query_audit", query_audit);
  dispatcher.add_task("countries", [](const shell::Call& call) -> Task<shell::Answer> {
    // The address is copied out of the call before the wait, so `call` is not used after it.
    Result<std::string> api_url = shell::text_argument(call, "apiUrl");
    if (!api_url) co_return shell::Answer::error(api_url.error().message());
    auto asking = countries(std::move(api_url).value());
    co_return co_await std::move(asking);
  });
}

}  // namespace zandro::commands
