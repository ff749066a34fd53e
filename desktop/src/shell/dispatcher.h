#pragma once

// The door from the page to the application's commands: a table from command
// name to body. Inline bodies run to completion before the dispatcher returns,
// on the thread that delivers the page's calls; task bodies run on the
// runtime's workers, so nothing they wait for holds up the window. A body
// answers with its result as compact JSON or with one error text.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "async/asio.h"
#include "shell/call.h"

namespace zandro::shell {

struct Answer {
  static Answer value(std::string json) { return Answer{std::move(json), {}}; }
  static Answer error(std::string text) { return Answer{std::nullopt, std::move(text)}; }

  std::optional<std::string> json;  // the result, when the command succeeded
  std::string error_text;
};

class Dispatcher {
 public:
  using InlineBody = std::function<Answer(const Call&)>;
  // The call stays alive, arguments and all, until the task has answered it.
  using TaskBody = std::function<Task<Answer>(const Call&)>;

  void add_inline(std::string name, InlineBody body);
  void add_task(std::string name, TaskBody body);

  // The shell's command handler. False, with the call untouched, for a name
  // that is not one of the table's (matched byte for byte).
  bool invoke(Call& call) const;

 private:
  struct Command {
    InlineBody inline_body;
    TaskBody task_body;
  };
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace zandro::shell
