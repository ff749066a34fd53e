#pragma once

// The desktop module `applications`: the installed graphical applications,
// the executable chooser and the launch of a program through the VPN. The
// list and the launch share two rules, kept here: how a desktop entry becomes
// a command line, and which command lines are refused because they would
// leave the VPN's scope through a sandbox or another launcher.

#include <gio/gdesktopappinfo.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/dispatcher.h"

typedef struct _GtkWindow GtkWindow;  // NOLINT(bugprone-reserved-identifier)

namespace zandro::applications {

struct InstalledApplication {
  std::string id;
  std::string name;
  std::string executable;

  void serialize(std::string& out) const;
};

struct LaunchCommand {
  std::vector<std::string> argv;  // never empty
  std::optional<std::string> working_dir;
};

inline constexpr std::string_view unsupported_launcher_text =
    "Snap, Flatpak and external application launchers are not supported";

// The entry's Exec line with its field codes expanded, or the text that says
// why the entry cannot be launched.
Result<LaunchCommand> desktop_entry_command(GDesktopAppInfo* entry);

// True when any element names snap, bwrap, flatpak, gtk-launch or systemd-run,
// or lies under /snap or /var/lib/snapd.
bool is_unsupported_launcher(const std::vector<std::string>& argv);

// The key the list is sorted by: the full Unicode lower-case mapping, free of
// the locale, compared byte by byte.
std::string sort_key(std::string_view name);

// Reads GIO's application database; blocking.
std::vector<InstalledApplication> list_installed();

// The window the chooser is modal to. The shell's setup step sets it; without
// it the chooser has no parent.
void set_main_window_lookup(std::function<GtkWindow*()> lookup);

// list_applications, choose_application, launch_application.
void add_application_commands(shell::Dispatcher& dispatcher);

// Each command file's share of the above.
void add_list_command(shell::Dispatcher& dispatcher);
void add_chooser_command(shell::Dispatcher& dispatcher);
void add_launch_command(shell::Dispatcher& dispatcher);

}  // namespace zandro::applications
