/*
 * Boxes each job on the heap for GLib to run once from its main loop and then free, and remembers
 * one thread id to tell the main thread by.
 */
#include "shell/gtk/main_thread.hpp"

#include <glib.h>

#include <thread>

namespace shell {

namespace {
// Matches no running thread until mark_main_thread sets it.
std::thread::id g_main_id;
}

void on_main(std::function<void()> job) {
  auto* boxed = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool is_main_thread() { return std::this_thread::get_id() == g_main_id; }
void mark_main_thread() { g_main_id = std::this_thread::get_id(); }

}  // namespace shell
