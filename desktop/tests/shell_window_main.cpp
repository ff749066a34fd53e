// The shell around the test page, with commands that exist only here: the
// window test drives it through WebDriver.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "async/runtime.h"
#include "json/write.h"
#include "shell/dispatcher.h"
#include "shell/entry.h"

extern const zandro::shell::AssetTable zandro_test_page_assets;

namespace {

using namespace zandro;

std::mutex handle_mutex;
std::optional<shell::Handle> page;

std::string args_json(const shell::Call& call) {
  std::string out;
  json::write_value(out, call.args);
  return out;
}

shell::Dispatcher test_commands() {
  shell::Dispatcher dispatcher;
  dispatcher.add_task(
      "echo", [](const shell::Call& call) -> Task<shell::Answer> { co_return shell::Answer::value(args_json(call)); });
  dispatcher.add_inline("echo_inline", [](const shell::Call& call) { return shell::Answer::value(args_json(call)); });
  // Reads its text on the blocking pool, the way file work will run.
  dispatcher.add_task("echo_text", [](const shell::Call& call) -> Task<shell::Answer> {
    auto text = shell::text_argument(call, "text");
    if (!text) co_return shell::Answer::error(text.error().message());
    auto work = async::run_blocking([text = *text] {
      std::string out;
      json::write_string(out, text);
      return out;
    });
    std::string written = co_await std::move(work);
    co_return shell::Answer::value(written);
  });
  // Without SIGPIPE ignored, this write would end the program instead of failing.
  dispatcher.add_task("write_to_closed_pipe", [](const shell::Call&) -> Task<shell::Answer> {
    auto work = async::run_blocking([] {
      int fds[2];
      if (pipe(fds) != 0) return std::string(std::strerror(errno));
      close(fds[0]);
      std::string outcome = write(fds[1], "x", 1) < 0 ? std::strerror(errno) : "written";
      close(fds[1]);
      return outcome;
    });
    std::string outcome = co_await std::move(work);
    std::string out;
    json::write_string(out, outcome);
    co_return shell::Answer::value(out);
  });
  // An answer the C side could only read cut short.
  dispatcher.add_task("raw_nul_answer", [](const shell::Call&) -> Task<shell::Answer> {
    co_return shell::Answer::value(std::string("\"a\0b\"", 5));
  });
  dispatcher.add_task("fail", [](const shell::Call&) -> Task<shell::Answer> {
    co_return shell::Answer::error("The command failed as asked");
  });
  // Sends its `payload` argument back as the event `test-event`.
  dispatcher.add_task("emit", [](const shell::Call& call) -> Task<shell::Answer> {
    auto payload = shell::argument(call, "payload");
    if (!payload) co_return shell::Answer::error(payload.error().message());
    std::string out;
    json::write_value(out, **payload);
    std::lock_guard lock(handle_mutex);
    page->emit("test-event", out);
    co_return shell::Answer::value("null");
  });
  return dispatcher;
}

}  // namespace

int main() {
  static const shell::Dispatcher dispatcher = test_commands();
  shell::Builder builder;
  builder.setup = [](shell::Application& application) {
    std::lock_guard lock(handle_mutex);
    page = application.handle();
  };
  builder.invoke_handler = [](shell::Call& call) { return dispatcher.invoke(call); };
  // The one foreign page the test loads to check that it cannot call commands.
  if (const char* foreign = std::getenv("ZANDRO_DESKTOP_TEST_FOREIGN_PAGE")) {
    builder.foreign_page_allowed = [prefix = std::string(foreign)](std::string_view uri) {
      return uri.starts_with(prefix);
    };
  }
  return shell::run(zandro_test_page_assets, std::move(builder));
}
