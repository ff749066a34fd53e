#pragma once

// The desktop module `reports`: problem reports to the maker's report server
// and the forum page under which one was filed. A report goes out even when
// the service is down or the settings cannot be read; what cannot be gathered
// becomes a sentence in the report instead. One report at most is in flight
// in the whole process.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/asio.h"
#include "base/result.h"
#include "shell/dispatcher.h"

namespace zandro::reports {

inline constexpr size_t max_id_bytes = 128;
inline constexpr size_t max_description_scalars = 8000;
inline constexpr size_t max_ui_log_bytes = 32768;
inline constexpr size_t max_reply_body = 65536;
inline constexpr std::chrono::seconds diagnostics_time_limit{3};
// The page reads numbers as doubles: beyond this, two references look alike.
inline constexpr uint64_t max_page_integer = (uint64_t{1} << 53) - 1;

struct ReportReference {
  std::optional<uint64_t> forumId;
  std::optional<uint64_t> topicId;

  void serialize(std::string& out) const;
};

// The checked inputs: the ID and the description trimmed.
struct ReportInput {
  std::string id;
  std::string description;
};

Result<ReportInput> check_input(std::string_view username, std::string_view description, std::string_view ui_log);

// What the report says about the program and the machine.
struct Diagnostics {
  std::string version;
  uint64_t unix_time = 0;
  std::string settings;
  std::string status;
  std::string engine_log;
};

std::string report_text(const ReportInput& input, std::string_view ui_log, const Diagnostics& diagnostics);

// application/x-www-form-urlencoded, as the URL standard serialises it.
std::string form_body(std::string_view reason, std::string_view logmsg);

// The report server's JSON reply turned into the reference, or the failure.
Result<ReportReference> read_server_reply(std::string_view body);

// "Report server returned HTTP 404 Not Found".
std::string http_status_text(int status);

// The saved settings as the report shows them: the broker URL without its
// user name, password, query and fragment.
std::string settings_text();

std::string forum_topic_url(uint64_t forum, uint64_t topic);
std::string report_url();

// Blocking: one POST of `body` to `url`; the reply's reference or the failure.
Result<ReportReference> upload(const std::string& url, const std::string& body);

// Where submit() sends the report; the default is the report server.
struct ReportSystem {
  std::string url = report_url();
};

Task<Result<ReportReference>> submit(std::string username, std::string description, std::string ui_log,
                                     ReportSystem system);

// Starts the first desktop URL opener that can be started, detached; the
// operating system's error of the last one tried when none can.
Result<void> open_url(const std::string& address);
Result<void> open_forum_topic(uint64_t forum, uint64_t topic);

// submit_problem_report, open_problem_report.
void add_report_commands(shell::Dispatcher& dispatcher);

}  // namespace zandro::reports
