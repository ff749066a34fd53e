#include "ice/glib_context.h"

#include <glib.h>
#include <nice/debug.h>

#include <thread>

namespace zandro::ice {

namespace {

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// libnice writes candidate details and TURN credentials in its messages: none
// of them may reach the log, whatever NICE_DEBUG or G_MESSAGES_DEBUG say.
void silence_libnice() {
  nice_debug_disable(TRUE);
  const auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
  for (const char* domain : {"libnice", "libnice-stun", "libnice-verbose", "libnice-socket", "libnice-pseudotcp",
                             "libnice-pseudotcp-verbose"}) {
    g_log_set_handler(domain, levels, drop_message, nullptr);
  }
}

GMainContext* start() {
  silence_libnice();
  GMainContext* context = g_main_context_new();
  // The thread lives as long as the process; nothing ever stops the loop.
  std::thread([context] {
    // Agents closed from this thread call back on its default context.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_main_loop_run(loop);
  }).detach();
  return context;
}

gboolean run_work(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_work(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

GMainContext* glib_context() {
  static GMainContext* const context = start();
  return context;
}

void run_on_glib(std::function<void()> work) {
  g_main_context_invoke_full(glib_context(), G_PRIORITY_DEFAULT, run_work, new std::function<void()>(std::move(work)),
                             free_work);
}

}  // namespace zandro::ice
