#pragma once

// The page's way to start: bootstrap (saved settings and the service's status
// in one answer), and its two buttons, connect and disconnect. Connecting
// always uses the settings as saved, never the page's unsaved state; what
// happens after the service accepts reaches the page only as status events.

#include "async/asio.h"
#include "ipc/messages.h"
#include "shell/dispatcher.h"

namespace zandro::settings {
struct Settings;
}

namespace zandro::commands {

// A service that cannot be reached does not fail bootstrap: its status is
// then `unavailable` with the reason.
Task<shell::Answer> bootstrap();

Task<shell::Answer> connect_vpn();

Task<shell::Answer> disconnect_vpn();

// `connect`, `connectSplit` or `connectApps` by the saved routing mode, with
// the engine configuration the settings make (the language is not sent).
ipc::Request connect_request(const settings::Settings& settings);

}  // namespace zandro::commands
