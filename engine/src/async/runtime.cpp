#include "async/runtime.h"

#include <cassert>

namespace zandro::async {

namespace {
Runtime* current_runtime = nullptr;
}

Runtime::Runtime() {
  assert(current_runtime == nullptr);
  work_.emplace(workers_.get_executor());
  for (int i = 0; i < worker_threads; ++i) threads_.emplace_back([this] { workers_.run(); });
  current_runtime = this;
}

Runtime::~Runtime() {
  work_.reset();
  workers_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
  current_runtime = nullptr;
}

Runtime& Runtime::current() {
  assert(current_runtime != nullptr);
  return *current_runtime;
}

bool Runtime::on_task_thread() {
  return current_runtime != nullptr && (current_runtime->workers_.get_executor().running_in_this_thread() ||
                                        current_runtime->main_.get_executor().running_in_this_thread());
}

}  // namespace zandro::async
