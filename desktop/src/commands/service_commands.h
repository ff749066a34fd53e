#pragma once

// The commands that keep the settings, talk to the local service or ask the
// broker: save_settings, bootstrap, connect_vpn, disconnect_vpn, query_audit
// and countries. The status watcher, which the setup step starts, is in
// status_watcher.h.

#include "shell/call.h"
#include "shell/dispatcher.h"

namespace zandro::commands {

void add_service_commands(shell::Dispatcher& dispatcher);

// The inline body of save_settings: reads the `settings` argument, stores it
// and answers with what the file now holds.
shell::Answer save_settings(const shell::Call& call);

}  // namespace zandro::commands
