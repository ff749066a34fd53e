#include "shell/dispatcher.h"

#include "async/runtime.h"

namespace zandro::shell {

namespace {

void answer(Responder& responder, const Answer& answer) {
  if (answer.json) {
    responder.resolve(*answer.json);
  } else {
    responder.reject(answer.error_text);
  }
}

Task<void> run_task(Dispatcher::TaskBody body, Call call) {
  auto pending = body(call);
  Answer result = co_await std::move(pending);
  answer(call.responder, result);
}

}  // namespace

void Dispatcher::add_inline(std::string name, InlineBody body) {
  commands_[std::move(name)] = Command{std::move(body), {}};
}

void Dispatcher::add_task(std::string name, TaskBody body) {
  commands_[std::move(name)] = Command{{}, std::move(body)};
}

bool Dispatcher::invoke(Call& call) const {
  auto it = commands_.find(call.name);
  if (it == commands_.end()) return false;
  if (it->second.inline_body) {
    answer(call.responder, it->second.inline_body(call));
    return true;
  }
  // No handle is kept: the task answers the call itself, and a task that fails
  // drops the responder, which answers with an error.
  auto task = run_task(it->second.task_body, std::move(call));
  (void)async::spawn(async::Runtime::current().worker_executor(), std::move(task));
  return true;
}

}  // namespace zandro::shell
