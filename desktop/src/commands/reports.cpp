/*
 * Checks a problem report, gathers diagnostics for it, sends it and reads the server's answer; it
 * also opens the forum page of a filed report. submit drives the work: check_input, the
 * in-progress claim, the settings, then service status and engine log together, then report_text
 * and form_body, and last the blocking upload on another thread. The gathering functions return a
 * sentence in place of an error, so only bad input, a report already under way or the upload
 * itself makes a submission fail. The command handlers translate between page arguments and these
 * functions.
 */
#include "commands/reports.h"

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "api/build_values.h"
#include "async/runtime.h"
#include "async/timeout.h"
#include "commands/errors.h"
#include "commands/identity.h"
#include "commands/pretty_json.h"
#include "commands/service_client.h"
#include "commands/settings_file.h"
#include "commands/unicode_text.h"
#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "shell/call.h"
#include "url/url.h"

namespace zandro::reports {

namespace {

// Shared by the whole process; submit sets it and InProgressClaim clears it.
std::atomic<bool> report_in_progress{false};

// Released however the report ends, the task being dropped included.
struct InProgressClaim {
  InProgressClaim() = default;
  InProgressClaim(const InProgressClaim&) = delete;
  InProgressClaim& operator=(const InProgressClaim&) = delete;
  // Clears the flag without asking who set it, so a claim may be created only by the call that has
  // just set the flag.
  ~InProgressClaim() { report_in_progress.store(false); }
};

// The ASCII control characters, DEL, and the range U+0080 to U+009F.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The length limit counts bytes while the loop walks whole characters: 64 two-byte letters fit, 65
// do not. next_scalar moves `at` forward.
bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > max_id_bytes) return false;
  for (size_t at = 0; at < id.size();) {
    char32_t c = text::next_scalar(id, at);
    if (text::is_white_space(c) || is_control(c)) return false;
  }
  return true;
}

// Every outcome becomes text for the report. A timeout gets its own sentence, so a service that is
// slow to answer can be told from one that failed.
Task<std::string> status_text() {
  auto asking = async::with_timeout(diagnostics_time_limit, service::status());
  auto status = co_await std::move(asking);
  if (!status && status.error().is(ErrorKind::timed_out)) co_return "Service status request timed out.";
  if (!status) co_return "Service unavailable: " + errors::error_text(status.error());
  // The status is written compactly and parsed again because write_pretty works on a parsed value.
  // Should the parse fail, the compact text is used as it is.
  std::string compact;
  status->serialize(compact);
  auto parsed = json::parse(compact);
  co_return parsed ? json::write_pretty(*parsed) : compact;
}

Task<std::string> engine_log_text() {
  auto asking =
      async::with_timeout(diagnostics_time_limit, service::request(ipc::Request{ipc::Request::Diagnostics{}}));
  auto reply = co_await std::move(asking);
  if (!reply && reply.error().is(ErrorKind::timed_out)) co_return "Engine log request timed out.";
  if (!reply) co_return "Engine logs unavailable (service may need updating): " + errors::error_text(reply.error());
  auto* diagnostics = std::get_if<ipc::Response::Diagnostics>(&reply->kind);
  // A reply of another kind is taken as a service without this request, and is reported as such
  // instead of as a failure.
  if (diagnostics == nullptr) co_return "Engine does not support diagnostic logs; update the service.";
  if (diagnostics->log.empty()) co_return "No recent engine logs.";
  co_return diagnostics->log;
}

uint64_t unix_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0; the cast would otherwise turn a negative count into a huge
  // one.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// Compact JSON text of a report reference member: an unsigned integer or null.
Result<std::optional<uint64_t>> read_reference_number(const json::Value& v) {
  if (v.kind == json::Kind::null) return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(json::read_u64(v)));
}

// Arguments are read in the order of `keys`, and the first bad one decides the error. All of them
// are moved out of the call before the first wait.
Task<shell::Answer> submit_problem_report(const shell::Call& call) {
  // Read as JSON texts: none of the three reaches a C interface, and a NUL in
  // an ID is refused by the ID's own check.
  std::string texts[3];
  const char* keys[3] = {"username", "description", "uiLog"};
  for (int i = 0; i < 3; ++i) {
    auto value = shell::argument(call, keys[i]);
    if (!value) co_return shell::Answer::error(value.error().message());
    auto text = json::read_string(**value);
    if (!text) co_return shell::Answer::error(shell::invalid_argument(call, keys[i], text.error().message()).message());
    texts[i] = std::move(*text);
  }
  auto submitting = submit(std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), ReportSystem{});
  auto reference = co_await std::move(submitting);
  if (!reference) co_return shell::Answer::error(errors::report_error_text(reference.error()));
  std::string out;
  reference->serialize(out);
  co_return shell::Answer::value(std::move(out));
}

// Both numbers must lie between 1 and 2^53 - 1 before an address is built from them.
Task<shell::Answer> open_problem_report(const shell::Call& call) {
  auto forum = shell::u64_argument(call, "forumId");
  if (!forum) co_return shell::Answer::error(forum.error().message());
  auto topic = shell::u64_argument(call, "topicId");
  if (!topic) co_return shell::Answer::error(topic.error().message());
  // Beyond 2^53 - 1 the page cannot have meant this very number.
  if (*forum == 0 || *topic == 0 || *forum > max_page_integer || *topic > max_page_integer) {
    co_return shell::Answer::error("Invalid report reference.");
  }
  auto opened = open_forum_topic(*forum, *topic);
  if (!opened) co_return shell::Answer::error(errors::io_error_text(opened.error()));
  co_return shell::Answer::value("null");
}

}  // namespace

void ReportReference::serialize(std::string& out) const {
  json::ObjectWriter object(out);
  json::write_optional(object.key("forumId"), forumId, json::write_u64);
  json::write_optional(object.key("topicId"), topicId, json::write_u64);
  object.end();
}

// Trimming comes before the checks, so outer white space does not count towards the limits, and a
// description of nothing but white space has length 0 and is refused. The ID and the UI log are
// measured in bytes, the description in characters. The log is only measured here; the caller goes
// on using its own copy.
Result<ReportInput> check_input(std::string_view username, std::string_view description, std::string_view ui_log) {
  std::string_view id = text::trim(username);
  if (!is_valid_id(id)) return Error("Enter a valid Tolvane ID (up to 128 bytes, without spaces).");
  std::string_view trimmed = text::trim(description);
  size_t length = text::scalar_count(trimmed);
  if (length == 0 || length > max_description_scalars) {
    return Error("Describe the problem using 1\u20138000 characters.");
  }
  if (ui_log.size() > max_ui_log_bytes) return Error("UI diagnostic log is too large.");
  return ReportInput{std::string(id), std::string(trimmed)};
}

// Puts the parts under fixed headings, with an empty line between sections. The texts go in
// unchanged, so one that spans several lines stays that way.
std::string report_text(const ReportInput& input, std::string_view ui_log, const Diagnostics& d) {
  std::string out;
  auto line = [&](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("==> Username: " + input.id);
  line("==> Description");
  line("");
  line(input.description);
  line("");
  line("==> Zandro diagnostics");
  line("");
  line("App: Zandro " + d.version);
  line("OS: linux");
  line("Architecture: x86_64");
  line("Unix time: " + std::to_string(d.unix_time));
  line("");
  line("Saved settings:");
  line(d.settings);
  line("");
  line("Service status:");
  line(d.status);
  line("");
  line("Recent engine logs (up to 8 KiB):");
  line(d.engine_log);
  line("");
  line("Recent UI events:");
  line(ui_log);
  line("");
  line("==> Sending the problem report.");
  return out;
}

// Letters, digits and * - . _ pass as they are, a space becomes +, and any other byte becomes %
// with two upper-case hex digits. Multi-byte characters are therefore encoded byte by byte: "a
// b&é" in UTF-8 gives "a+b%26%C3%A9".
std::string form_body(std::string_view reason, std::string_view logmsg) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto field = [&](std::string_view name, std::string_view value) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    // Unsigned, because a negative char would make the shift below index outside the hex table.
    for (unsigned char c : value) {
      bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                   c == '.' || c == '_';
      if (plain) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
      }
    }
  };
  field("reason", reason);
  field("logmsg", logmsg);
  return out;
}

// The members may come in any order, as the verdict is taken only after the loop. Unknown keys are
// skipped, while a repeated known key, a value of the wrong type or a missing status makes the
// whole reply invalid.
Result<ReportReference> read_server_reply(std::string_view body) {
  const Error invalid("Invalid response from the report server.");
  auto parsed = json::parse(body);
  if (!parsed || parsed->kind != json::Kind::object) return invalid;
  std::optional<uint16_t> status;
  std::optional<std::string> message;
  ReportReference reference;
  bool seen[4] = {};
  for (const json::Member& member : parsed->members) {
    int index = member.key == "status"     ? 0
                : member.key == "msg"      ? 1
                : member.key == "forum_id" ? 2
                : member.key == "topic_id" ? 3
                                           : -1;
    if (index < 0) continue;
    if (seen[index]) return invalid;
    seen[index] = true;
    const json::Value& v = member.value;
    if (index == 0) {
      auto code = json::read_u16(v);
      if (!code) return invalid;
      status = *code;
    } else if (index == 1) {
      // A null message is treated like a missing one.
      if (v.kind == json::Kind::string) {
        message = v.text;
      } else if (v.kind != json::Kind::null) {
        return invalid;
      }
    } else {
      auto number = read_reference_number(v);
      if (!number) return invalid;
      (index == 2 ? reference.forumId : reference.topicId) = *number;
    }
  }
  if (!status) return invalid;
  // This is the status inside the JSON, separate from the HTTP status. For example,
  // {"status":403,"msg":null} gives "Report rejected (403): Unknown error".
  if (*status != 200) {
    return Error("Report rejected (" + std::to_string(*status) + "): " + message.value_or("Unknown error"));
  }
  // The report is filed either way: a number the page could not hold exactly
  // would link to another topic, so it is left out like a missing one.
  for (std::optional<uint64_t>* id : {&reference.forumId, &reference.topicId}) {
    // 0 and 9007199254740992 are dropped, 9007199254740991 is kept. An empty optional does not
    // equal 0, and has_value() guards the dereference.
    if (*id == uint64_t{0} || (id->has_value() && **id > max_page_integer)) id->reset();
  }
  return reference;
}

// Edits only the copy it has loaded; nothing is written back to the settings file. A failed load
// is returned as a sentence.
std::string settings_text() {
  auto saved = settings::load();
  if (!saved) return "Settings unavailable: " + errors::error_text(saved.error());
  if (auto parsed = url::parse(saved->apiUrl)) {
    parsed->username.clear();
    parsed->password.reset();
    parsed->query.reset();
    parsed->fragment.reset();
    saved->apiUrl = parsed->href();
  }
  return saved->write_pretty();
}

std::string forum_topic_url(uint64_t forum, uint64_t topic) {
  return "https://" + std::string(api::forum_site_host) + "/forums/" + std::to_string(forum) + "/topics/" +
         std::to_string(topic);
}

Result<void> open_forum_topic(uint64_t forum, uint64_t topic) {
  return open_url(forum_topic_url(forum, topic));
}

std::string report_url() {
  return "https://" + std::string(api::report_server_host) + "/report/zandro_log.php";
}

Task<Result<ReportReference>> submit(std::string username, std::string description, std::string ui_log,
                                     ReportSystem system) {
  // Checked before the flag is touched, so bad input is refused with its own message even while
  // another report is being sent. The strings are taken by value because the coroutine needs them
  // across its waits.
  ReportInput input = CO_TRY(check_input(username, description, ui_log));
  bool idle = false;
  // Test and set in one atomic step: of two calls arriving together, only one finds false and goes
  // on.
  if (!report_in_progress.compare_exchange_strong(idle, true)) co_return Error("A report is already being sent.");
  // From here every way out clears the flag. Created any earlier, it would release the claim of
  // the report already running when this call is refused.
  InProgressClaim claim;

  Diagnostics diagnostics;
  diagnostics.version = commands::product_identity().version;
  diagnostics.settings = settings_text();
  {
    using namespace boost::asio::experimental::awaitable_operators;
    // && runs the two requests side by side and waits for both, so with a limit of three seconds
    // each the wait is about three seconds, not six.
    auto both = status_text() && engine_log_text();
    auto [status, log] = co_await std::move(both);
    diagnostics.status = std::move(status);
    diagnostics.engine_log = std::move(log);
  }
  diagnostics.unix_time = unix_seconds();

  // The description is sent twice: alone as "reason", and again within the full text as "logmsg".
  std::string body = form_body(input.description, report_text(input, ui_log, diagnostics));
  // upload blocks until the transfer ends, so it is kept off the event loop. The closure owns the
  // address and the body, which upload takes by reference.
  auto uploading =
      async::run_blocking([url = std::move(system.url), body = std::move(body)] { return upload(url, body); });
  Result<ReportReference> reference = co_await std::move(uploading);
  co_return reference;
}

void add_report_commands(shell::Dispatcher& dispatcher) {
  dispatcher.add_task("submit_problem_report", submit_problem_report);
  dispatcher.add_task("open_problem_report", open_problem_report);
}

}  // namespace zandro::reports
