// Posting work to the GTK main loop: everything that touches GTK, the webview or their
// objects runs there.
#pragma once

#include <functional>

namespace shell {

// Queues `job` on the default main context; jobs run in the order they were posted. Safe
// from any thread, and from the main thread itself (the job then runs on a later turn).
void on_main(std::function<void()> job);

// True on the thread that runs the main loop (the one that called mark_main_thread).
bool is_main_thread();
void mark_main_thread();

}  // namespace shell
