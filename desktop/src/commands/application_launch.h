#pragma once

// Starting a program through the VPN: the desktop runs the engine's launcher
// in a transient scope of the user's VPN slice, through the user's systemd
// manager, and waits for the launcher's one-line report that the program
// started. Routing is the service's business; the desktop only asks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/status.h"
#include "async/asio.h"
#include "base/result.h"
#include "commands/applications.h"
#include "process/child.h"

namespace zandro::applications {

inline constexpr size_t max_launch_text = 4096;
inline constexpr size_t max_report_line = 4096;
inline constexpr size_t max_failure_detail = 2048;  // scalar values
inline constexpr std::chrono::seconds launch_wait_timeout{15};
inline constexpr std::chrono::seconds scope_stop_timeout{5};
inline constexpr std::string_view vpn_slice = "rirurived.slice";

enum class SelectionKind : uint8_t { executable_path, desktop_id, other };

SelectionKind selection_kind(std::string_view selection);

// The command line of a selection, before the user's arguments; blocking.
Result<LaunchCommand> resolve_selection(const std::string& selection);

// Splits `arguments` by shell quoting and appends the words.
Result<void> append_arguments(LaunchCommand& command, const std::string& arguments);

// "zandro-app-{pid}-{nanoseconds}.scope"; fails for a clock before 1970.
Result<std::string> scope_unit_name(int64_t pid, std::chrono::system_clock::time_point now);

std::vector<std::string> systemd_run_argv(const std::string& unit, const std::string& launcher,
                                          const std::string& socket_path, const std::vector<std::string>& argv);

// The launcher's report: a JSON object whose `started` is an unsigned integer.
bool is_started_report(std::string_view line);

// The launcher's error stream as the failure text shows it.
std::string failure_detail(std::string_view errors);

Error system_time_error();
// systemd-run could not be started at all.
Error systemd_session_error(const Error& error);

// Waits for a launcher that reported its program, in the background.
void reap_launched(process::Child child, Fd errors);

// The launcher beside `own_executable`, else /usr/bin/zandro-engine.
Result<std::string> locate_launcher_from(const std::string& own_executable);
Result<std::string> locate_launcher();

// What the launch looks up outside itself; the defaults are the real ones.
struct LaunchSystem {
  std::function<Task<Result<api::ServiceStatus>>()> service_status;
  std::function<Result<std::string>()> locate_launcher;
  std::chrono::steady_clock::duration report_wait = launch_wait_timeout;
};
LaunchSystem real_launch_system();

// The body of launch_application; the error's message is the page's text.
Task<Result<void>> launch(std::string selection, std::string arguments, LaunchSystem system);

}  // namespace zandro::applications
