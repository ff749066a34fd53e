#pragma once

// The GLib main context on which every ICE agent of the process runs: one
// thread, started on first use and kept until the process exits. Agent
// callbacks run there (or on the thread that called into the agent) and never
// wait for the asynchronous runtime; the runtime never waits for this thread
// either, it only hands it work.

#include <glib.h>

#include <functional>

namespace zandro::ice {

// The context, its thread started if it was not yet running.
GMainContext* glib_context();

// Runs `work` on the context's thread, soon; returns at once.
void run_on_glib(std::function<void()> work);

}  // namespace zandro::ice
