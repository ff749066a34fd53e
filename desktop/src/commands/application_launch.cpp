/*
 * Starts a chosen app inside a systemd user scope and reports whether it really began. A
 * selection, either an absolute path or a desktop id, is resolved to an argument vector on a
 * blocking worker, the user's words are appended and the whole is checked for launchers that
 * cannot be used. Only when the service reports a connected VPN in apps mode is systemd-run
 * started with the engine as launcher. The launcher's first output line decides the outcome: a
 * started report hands the child to a background reaper, while anything else, a timeout included,
 * stops the scope and returns the launcher's error text.
 */
#include "commands/application_launch.h"

#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <climits>
#include <cstdlib>

#include "async/runtime.h"
#include "async/timeout.h"
#include "base/utf8.h"
#include "commands/errors.h"
#include "commands/service_client.h"
#include "commands/unicode_text.h"
#include "json/parse.h"
#include "json/read.h"
#include "process/child.h"
#include "shell/call.h"

namespace zandro::applications {

namespace {

constexpr std::string_view desktop_suffix = ".desktop";
constexpr char launcher_name[] = "zandro-engine";
constexpr char installed_launcher[] = "/usr/bin/zandro-engine";

// stat follows symbolic links, so a link to a regular file counts; a missing or unreachable path
// is simply false.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Resolving links first matters for the launcher check in launch: a link whose target is
// /usr/bin/snap becomes that path and is refused, although the link's own name looks harmless.
Result<LaunchCommand> resolve_path(const std::string& selection) {
  if (selection.find('\0') != std::string::npos) return Error("file name contained an unexpected NUL byte");
  // With a null buffer realpath allocates the result, which is why it is released with free once
  // copied.
  char* resolved = ::realpath(selection.c_str(), nullptr);
  if (resolved == nullptr) return Error(errors::io_error_text(errno));
  std::string path(resolved);
  std::free(resolved);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Error(errors::io_error_text(errno));
  // Directories normally carry execute bits too, so the file type is tested as well. Any one of
  // the three execute bits is enough; whether this user may run the file shows only at the start.
  if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
    return Error("Select an executable file");
  }
  return LaunchCommand{{std::move(path)}, std::nullopt};
}

Result<LaunchCommand> resolve_desktop_id(const std::string& id) {
  // GIO would look up the text before the NUL: another app.
  if (id.find('\0') != std::string::npos) return Error("An app identifier cannot contain a NUL character");
  // Returns a reference that belongs to this function, released after the command has been copied
  // out of the entry.
  GDesktopAppInfo* entry = g_desktop_app_info_new(id.c_str());
  if (entry == nullptr) return Error("The selected app is no longer installed");
  auto command = desktop_entry_command(entry);
  g_object_unref(entry);
  return command;
}

// std::to_string has no overload for 128-bit integers. Digits are taken from the low end and put
// in front; the do-while makes zero print as "0" and not as an empty string.
std::string decimal(unsigned __int128 n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  return digits;
}

// Up to and including the first line feed, at most max_report_line bytes.
Task<Result<std::string>> read_report(Fd output) {
  // release() passes the descriptor to the stream, which closes it when the coroutine ends, on the
  // error paths too.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, output.release());
  std::string line;
  std::array<char, max_report_line> chunk;
  while (line.size() < max_report_line && !line.ends_with('\n')) {
    // Asks for no more than what is left of max_report_line, so the line cannot pass the limit
    // however the output is split into pieces.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.data(), max_report_line - line.size()),
                                                   asio::as_tuple(use_task));
    // The end of the stream is no error here: what has arrived is returned, and an empty or
    // partial line then fails is_started_report.
    if (ec == asio::error::eof) break;
    if (ec) co_return to_error(ec);
    std::string_view piece(chunk.data(), n);
    size_t newline = piece.find('\n');
    // Drops whatever follows the line feed. For the piece "{}\nabc" the feed is at 2, so three
    // bytes are appended and the loop ends.
    line.append(piece.substr(0, newline == std::string_view::npos ? n : newline + 1));
  }
  if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
    co_return Error("stream did not contain valid UTF-8");
  }
  co_return line;
}

// Stops the scope, kills the launcher and turns what it said into the text.
Task<Result<void>> clean_up_failed_launch(process::Child child, Fd errors, std::string unit) {
  // Stopping the unit reaches whatever the launcher may already have started inside the scope,
  // which killing the child alone would not.
  process::ChildStart stop{.argv = {"systemctl", "--user", "stop", unit}};
  auto stopper = process::Child::start(stop);
  if (stopper) {
    process::Child stopping = std::move(*stopper);
    // Bounded, so that a user manager that does not answer cannot hold back the failure message
    // for longer than scope_stop_timeout.
    auto waiting = async::with_timeout(scope_stop_timeout, stopping.wait());
    auto stopped = co_await std::move(waiting);
    // A systemctl that overruns is left to finish; it is reaped when it does.
    if (!stopped) process::reap_in_background(std::move(stopping), Fd());
  }
  // Done even after a successful stop, since the stop may have failed or run out of time. It must
  // come before the reading and waiting below, which could otherwise last as long as the launcher
  // runs.
  child.kill(SIGKILL);
  // Enough bytes for max_failure_detail scalar values whatever they decode to.
  auto collecting = process::read_to_end(std::move(errors), max_failure_detail * 4);
  auto collected = co_await std::move(collecting);
  auto ending = child.wait();
  auto ended = co_await std::move(ending);
  if (!ended) co_return Error(errors::io_error_text(ended.error()));
  // An error stream that could not be read only leaves the detail empty; the launch failure is
  // still reported.
  std::string said = collected ? *collected : std::string();
  co_return Error("Could not launch the app through the VPN. " + failure_detail(said));
}

Task<shell::Answer> launch_application(const shell::Call& call) {
  // Read raw: a NUL is refused by the launch itself, with its own text.
  auto selection_value = shell::argument(call, "selection");
  // Both arguments are fetched before either is decoded, so a missing one is reported ahead of one
  // with the wrong type.
  auto arguments_value = shell::argument(call, "arguments");
  if (!selection_value) co_return shell::Answer::error(selection_value.error().message());
  if (!arguments_value) co_return shell::Answer::error(arguments_value.error().message());
  auto selection = json::read_string(**selection_value);
  if (!selection) {
    co_return shell::Answer::error(shell::invalid_argument(call, "selection", selection.error().message()).message());
  }
  auto arguments = json::read_string(**arguments_value);
  if (!arguments) {
    co_return shell::Answer::error(shell::invalid_argument(call, "arguments", arguments.error().message()).message());
  }
  auto launching = launch(std::move(*selection), std::move(*arguments), real_launch_system());
  auto launched = co_await std::move(launching);
  if (!launched) co_return shell::Answer::error(errors::error_text(launched.error()));
  // Success carries no data, so the page receives JSON null.
  co_return shell::Answer::value("null");
}

}  // namespace

// The leading slash is tested first, so /opt/x.desktop is an executable path and not an app id. An
// id may not contain a slash: "a/b.desktop" is neither kind and is refused by resolve_selection.
SelectionKind selection_kind(std::string_view selection) {
  if (selection.starts_with('/')) return SelectionKind::executable_path;
  if (selection.size() >= 8 && selection.ends_with(desktop_suffix) && selection.find('/') == std::string_view::npos) {
    return SelectionKind::desktop_id;
  }
  return SelectionKind::other;
}

Result<LaunchCommand> resolve_selection(const std::string& selection) {
  switch (selection_kind(selection)) {
    case SelectionKind::executable_path: return resolve_path(selection);
    case SelectionKind::desktop_id: return resolve_desktop_id(selection);
    case SelectionKind::other: break;
  }
  return Error("Choose an installed app or an executable file");
}

// Only quoting is interpreted, no shell runs: --title "a b" gives the two words --title and a b,
// while $HOME and * stay as typed. On an error the command is left unchanged.
Result<void> append_arguments(LaunchCommand& command, const std::string& arguments) {
  // Blank text means no arguments. It has to return here because g_shell_parse_argv reports an
  // error for a string without words.
  if (text::trim(arguments).empty()) return success();
  // The splitter reads a C string and would drop everything after a NUL.
  if (arguments.find('\0') != std::string::npos) return Error("App arguments cannot contain a NUL character");
  int count = 0;
  char** words = nullptr;
  GError* failure = nullptr;
  if (!g_shell_parse_argv(arguments.c_str(), &count, &words, &failure)) return Error(errors::gerror_text(failure));
  for (int i = 0; i < count; ++i) command.argv.emplace_back(words[i]);
  g_strfreev(words);
  return success();
}

// The process id and the time together keep the unit names of separate launches apart. Process 42
// one second after the epoch gives zandro-app-42-1000000000.scope.
Result<std::string> scope_unit_name(int64_t pid, std::chrono::system_clock::time_point now) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return system_time_error();
  auto nanoseconds = static_cast<unsigned __int128>(since_epoch);
  return "zandro-app-" + std::to_string(pid) + "-" + decimal(nanoseconds) + ".scope";
}

// The first "--" ends the options of systemd-run and the second those of the launcher, so a
// program argument such as --user or --socket reaches the program and is not taken by either of
// them. Each value is its own element, so no quoting is needed.
std::vector<std::string> systemd_run_argv(const std::string& unit, const std::string& launcher,
                                          const std::string& socket_path, const std::vector<std::string>& argv) {
  // With --scope the launcher runs in the foreground with the caller's streams, which is how its
  // report reaches the captured output. --quiet keeps systemd-run's own notice out of the error
  // text, and --collect lets the unit be unloaded even after a failure.
  std::vector<std::string> out = {"systemd-run",  "--user",    "--scope",  "--slice=" + std::string(vpn_slice),
                                  "--quiet",      "--collect", "--unit",   unit,
                                  "--",           launcher,    "--socket", socket_path,
                                  "--launch-app", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool is_started_report(std::string_view line) {
  auto report = json::parse(line);
  if (!report || report->kind != json::Kind::object) return false;
  const json::Value* started = nullptr;
  for (const json::Member& member : report->members) {
    // The loop does not stop at a match, so of duplicate keys the last decides:
    // {"started":1,"started":"x"} is no started report.
    if (member.key == "started") started = &member.value;
  }
  return started != nullptr && json::read_u64(*started).ok();
}

// Decoding comes before cutting, so the limit counts whole characters and cannot split one in the
// middle.
std::string failure_detail(std::string_view errors) {
  std::string decoded = replace_invalid_utf8(errors);
  return std::string(text::first_scalars(decoded, max_failure_detail));
}

Result<std::string> locate_launcher_from(const std::string& own_executable) {
  size_t slash = own_executable.rfind('/');
  if (slash == std::string::npos) return Error("Cannot locate the application launcher");
  // The slash stays in the prefix: /opt/z/desktop gives /opt/z/zandro-engine. This place is tried
  // first, so an application run from a build directory uses the engine built next to it.
  std::string beside = own_executable.substr(0, slash + 1) + launcher_name;
  if (is_regular_file(beside)) return beside;
  if (is_regular_file(installed_launcher)) return std::string(installed_launcher);
  return Error("Install or build the updated Zandro engine to launch apps");
}

Result<std::string> locate_launcher() {
  std::string own(PATH_MAX, '\0');
  // readlink writes no terminating NUL and returns the length, so the string is cut to that length
  // before use.
  ssize_t length = ::readlink("/proc/self/exe", own.data(), own.size());
  if (length < 0) return Error(errors::io_error_text(errno));
  own.resize(static_cast<size_t>(length));
  return locate_launcher_from(own);
}

Error system_time_error() {
  return Error("second time provided was later than self");
}

Error systemd_session_error(const Error& error) {
  return Error("A systemd user session is required to launch apps: " + errors::io_error_text(error));
}

void reap_launched(process::Child child, Fd errors) {
  // The launcher stays in the foreground for the program's life, so this task
  // normally lives as long as the program does.
  process::reap_in_background(std::move(child), std::move(errors));
}

LaunchSystem real_launch_system() {
  return LaunchSystem{[] { return service::status(); }, [] { return locate_launcher(); }, launch_wait_timeout};
}

Task<Result<void>> launch(std::string selection, std::string arguments, LaunchSystem system) {
  // The two limits apply separately and count bytes. Checked first, before any work is queued.
  if (selection.size() > max_launch_text || arguments.size() > max_launch_text) {
    co_return Error("Application command is too long");
  }
  // realpath, stat and the application database may all touch slow disks.
  auto resolving = async::run_blocking([selection, arguments]() -> Result<LaunchCommand> {
    // The closure owns copies of both texts, so the worker thread does not depend on the
    // coroutine's parameters.
    LaunchCommand command = TRY(resolve_selection(selection));
    TRY(append_arguments(command, arguments));
    // Checked after the arguments are appended, because a launcher can hide there: /usr/bin/env
    // with the arguments "flatpak run x" is refused as well.
    if (is_unsupported_launcher(command.argv)) return Error(std::string(unsupported_launcher_text));
    return command;
  });
  Result<LaunchCommand> command = co_await std::move(resolving);
  if (!command) co_return std::move(command).error();

  auto asking = system.service_status();
  auto status = co_await std::move(asking);
  if (!status) co_return Error(errors::error_text(status.error()));
  const api::Status& vpn = status->vpn;
  // Routing is optional and is tested before it is read. In any mode other than apps the launch is
  // refused, even though the VPN is connected.
  if (vpn.phase != api::phase::connected || !vpn.routing || vpn.routing->mode != api::RoutingMode::apps) {
    co_return Error("Connect the VPN with 'Only apps launched here' before launching an app");
  }

  auto unit = scope_unit_name(::getpid(), std::chrono::system_clock::now());
  if (!unit) co_return std::move(unit).error();
  auto launcher = system.locate_launcher();
  if (!launcher) co_return std::move(launcher).error();
  // The launcher gets the socket path on its command line, so a path that cannot be determined
  // ends the launch before any process exists.
  auto socket = service::socket_path();
  if (!socket) co_return Error(errors::error_text(socket.error()));

  // The launcher and its program belong to the scope, not to the desktop:
  // only a launch that failed to report is stopped (clean_up_failed_launch).
  process::ChildStart start{.argv = systemd_run_argv(*unit, *launcher, *socket, command->argv),
                            .working_dir = command->working_dir,
                            .capture_output = true,
                            .capture_errors = true};
  auto started = process::Child::start(start);
  if (!started) {
    co_return systemd_session_error(started.error());
  }
  process::Child child = std::move(*started);
  // Both streams are taken out of the child before it is moved on: the output goes to the report
  // reader, the errors either to the reaper or into the failure text.
  Fd errors = child.take_errors();
  auto reading = async::with_timeout(system.report_wait, read_report(child.take_output()));
  auto report = co_await std::move(reading);
  // A timeout, a read error and a line that is no started report all fall through to the same
  // clean-up. Only a valid report leaves the scope running.
  if (report && is_started_report(*report)) {
    reap_launched(std::move(child), std::move(errors));
    co_return success();
  }
  // The unit name is given up only here, since the clean-up needs it to stop the right scope.
  auto cleaning = clean_up_failed_launch(std::move(child), std::move(errors), std::move(*unit));
  Result<void> cleaned = co_await std::move(cleaning);
  co_return cleaned;
}

void add_launch_command(shell::Dispatcher& dispatcher) {
  dispatcher.add_task("launch_application", launch_application);
}

}  // namespace zandro::applications
