#pragma once

// Where settings.json lives, reading it, and replacing it. The file is read
// afresh by every command that needs the settings and written only by
// save_settings; nothing caches it.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/settings.h"

namespace zandro::settings {

// The variables the configuration directory is found by.
struct ConfigEnvironment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
};

ConfigEnvironment process_environment();

// XDG_CONFIG_HOME when set, not empty and absolute; else .config in the home
// directory (HOME when set and not empty, else the password database's).
// Then the application identifier, then settings.json.
Result<std::string> path_in(const ConfigEnvironment& environment, std::string_view identifier);

// The path for this process's environment and the application's identifier.
Result<std::string> path();

// The settings in `file`; the defaults when it does not exist. Error messages
// are the texts to show: the system's for an unreadable file, "Cannot read
// settings.json: " and the reader's fault and position for bad contents, the
// validation text for refused values.
Result<Settings> load_file(const std::string& file);
Result<Settings> load();

// Normalises and checks `settings`, then replaces `file` with them. Returns
// the settings as stored.
Result<Settings> save_file(const std::string& file, Settings settings);
Result<Settings> save(Settings settings);

}  // namespace zandro::settings
