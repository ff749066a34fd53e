#include "shell/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace zandro::shell {

namespace {
std::atomic<std::thread::id> main_thread_id;
}  // namespace

void claim_main_thread() {
  main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
  return std::this_thread::get_id() == main_thread_id.load();
}

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  // Not g_main_context_invoke: from a thread with no context of its own it
  // acquires the default context whenever the main thread is between two
  // iterations and runs the work right there, on the wrong thread.
  auto* boxed = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace zandro::shell
