#include "async/task.h"

#include <deque>
#include <utility>

namespace zandro::async {

Error task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return Error("task was cancelled", ErrorKind::task_failed);
    return Error(std::string("task failed: ") + err.what(), ErrorKind::task_failed);
  } catch (const std::exception& err) {
    return Error(std::string("task failed: ") + err.what(), ErrorKind::task_failed);
  } catch (...) {
    return Error("task failed", ErrorKind::task_failed);
  }
}

struct TaskSet::State {
  std::mutex mutex;
  uint64_t next_id = 0;
  std::map<uint64_t, std::weak_ptr<detail::TaskControl>> running;
  std::deque<Result<void>> finished;
  Notify notify;
};

TaskSet::TaskSet(Executor ex) : executor_(std::move(ex)), state_(std::make_shared<State>()) {}

// Only an exhausted memory makes abort_all throw; ending then is right.
TaskSet::~TaskSet() {  // NOLINT(bugprone-exception-escape)
  abort_all();
}

void TaskSet::spawn(Task<Result<void>> task) {
  uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Registered before it starts, so a fast task's end cannot come first.
    state_->running[id];
  }
  auto state = state_;
  auto on_done = [state, id](Result<Result<void>> r) {
    {
      std::lock_guard lock(state->mutex);
      state->running.erase(id);
      state->finished.push_back(r.ok() ? std::move(r).value() : Result<void>(std::move(r).error()));
    }
    state->notify.notify_all();
  };
  auto control = detail::start<Result<void>>(executor_, std::move(task), on_done);
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->running.find(id); it != state_->running.end()) it->second = control;
}

size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->running.size() + state_->finished.size();
}

Task<std::optional<Result<void>>> TaskSet::join_next() {
  auto state = state_;
  while (true) {
    uint64_t generation;
    {
      std::lock_guard lock(state->mutex);
      if (!state->finished.empty()) {
        Result<void> r = std::move(state->finished.front());
        state->finished.pop_front();
        co_return std::optional<Result<void>>(std::move(r));
      }
      if (state->running.empty()) co_return std::nullopt;
      generation = state->notify.generation();
    }
    co_await state->notify.wait(generation);
  }
}

std::optional<Result<void>> TaskSet::try_join_next() {
  std::lock_guard lock(state_->mutex);
  if (state_->finished.empty()) return std::nullopt;
  Result<void> r = std::move(state_->finished.front());
  state_->finished.pop_front();
  return r;
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskControl>> controls;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, weak] : state_->running) {
      if (auto c = weak.lock()) controls.push_back(std::move(c));
    }
  }
  for (auto& c : controls) c->abort();
}

}  // namespace zandro::async
