#pragma once

// GTK and WebKit may be touched only on the thread that runs the GTK main
// loop. Work from the runtime's threads is handed over here.

#include <functional>

namespace zandro::shell {

// Marks the calling thread as the one that runs the default main context.
void claim_main_thread();
bool on_main_thread();

// Runs `work` at once when called on the main thread, else queues it to the
// default main context. Queued work that the loop never reaches is dropped.
void run_on_main(std::function<void()> work);

}  // namespace zandro::shell
