/*
 * Finds settings.json, loads it into a checked record and writes a checked record back. Loading
 * goes from the path through a bounded read, the JSON parser and Settings::read to validate and
 * then normalize. Saving normalizes first, validates second and touches the disk last, so refused
 * settings leave the stored file as it was. The functions keep no state between calls, and the
 * variants without a path only add the lookup of this process's own file.
 */
#include "commands/settings_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fd.h"
#include "commands/errors.h"
#include "commands/identity.h"
#include "commands/replace_file.h"
#include "json/parse.h"
#include "shell/call.h"

namespace zandro::settings {

namespace {

// A settings record is well under a kilobyte; a file far beyond that is not
// one, and a device in its place would never end.
constexpr size_t max_file_size = 1 << 20;

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Looks up the effective user's home directory. A failed lookup, a user without an entry and an
// empty directory all give nullopt, which path_in turns into its own error.
std::optional<std::string> password_database_home() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when it has no size to suggest, and 16384 bytes are used then.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  if (found->pw_dir[0] == '\0') return std::nullopt;
  // The entry's strings live in `buffer`, so the directory has to be copied out before returning.
  return std::string(found->pw_dir);
}

Error reader_fault(const Error& error) {
  return Error("Cannot read settings.json: " + errors::json_error_text(without_contents(error)));
}

// Failures of the system calls keep their errno, because load_file has to tell ENOENT from the
// rest.
Result<std::string> read_file(const std::string& file) {
  // Non-blocking, so that a pipe put in the file's place cannot stall the task.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Error::system(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::system(errno);
  // Opening a directory for reading succeeds, so it is refused here, before the read loop.
  if (S_ISDIR(st.st_mode)) return Error::system(EISDIR);
  std::string text;
  char chunk[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::system(errno);
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // The limit holds for what was actually read, whatever size fstat reports. A file of exactly
    // 1048576 bytes passes, and the text outgrows the limit by at most one 8192-byte chunk.
    if (text.size() > max_file_size) {
      return Error("Cannot read settings.json: the file is larger than " + std::to_string(max_file_size) + " bytes");
    }
  }
  return text;
}

}  // namespace

ConfigEnvironment process_environment() {
  return ConfigEnvironment{variable("XDG_CONFIG_HOME"), variable("HOME")};
}

Result<std::string> path_in(const ConfigEnvironment& environment, std::string_view identifier) {
  std::string base;
  if (environment.xdg_config_home && !environment.xdg_config_home->empty() &&
      environment.xdg_config_home->front() == '/') {
    base = *environment.xdg_config_home;
  } else {
    std::optional<std::string> home = environment.home;
    if (!home || home->empty()) home = password_database_home();
    if (!home) return Error("No home directory could be determined for the settings");
    base = *home + "/.config";
  }
  return shell::c_text(base + "/" + std::string(identifier) + "/settings.json", "The settings path");
}

Result<std::string> path() {
  return path_in(process_environment(), commands::product_identity().identifier);
}

Result<Settings> load_file(const std::string& file) {
  Result<std::string> text = read_file(file);
  if (!text) {
    const Error& error = text.error();
    // Only a missing file means defaults. One that exists but cannot be opened is reported, so
    // that the user's settings are not silently replaced by defaults.
    if (error.is(ErrorKind::system) && error.os_code() == ENOENT) return Settings{};
    return Error(errors::io_error_text(error));
  }
  Result<json::Value> parsed = json::parse(*text);
  if (!parsed) return reader_fault(parsed.error());
  Result<Settings> read = Settings::read(*parsed);
  if (!read) return reader_fault(read.error());
  Settings settings = std::move(read).value();
  if (auto valid = validate(settings); !valid) return Error(errors::error_text(valid.error()));
  // The canonical list exists only in the returned record; loading does not rewrite the file.
  if (auto normal = normalize(settings.routing); !normal) return Error(errors::error_text(normal.error()));
  return settings;
}

Result<Settings> load() {
  std::string file = TRY(path());
  return load_file(file);
}

Result<Settings> save_file(const std::string& file, Settings settings) {
  // The list first: its faults are the ones the user is editing right now.
  if (auto normal = normalize(settings.routing); !normal) return Error(errors::error_text(normal.error()));
  if (auto valid = validate(settings); !valid) return Error(errors::error_text(valid.error()));
  std::string checked = TRY(shell::c_text(file, "The settings path"));
  size_t slash = checked.rfind('/');
  if (slash == std::string::npos) return Error("Missing settings directory");
  // For "/home/u/.config/app/settings.json" the directory is "/home/u/.config/app". With the only
  // slash in front, the cut would be empty, so the root is named explicitly.
  TRY(files::create_directories(slash == 0 ? std::string("/") : checked.substr(0, slash)));
  TRY(files::replace_file(checked, settings.write_pretty()));
  return settings;
}

Result<Settings> save(Settings settings) {
  std::string file = TRY(path());
  return save_file(file, std::move(settings));
}

}  // namespace zandro::settings
