// brivane-launcher: the desktop program.
//
// Start-up, in order: the installed program's path; the ".env" file; logging ("brivane-launcher
// starting up"); the settings and their environment effects; AppState; the single-instance
// hand-over; the application context, built on a thread with an 8 MiB stack; the command table;
// GTK and the window "main", created hidden; then, once the main loop runs, the setup hook.
// The process ends inside the main loop: "Quitter" in the tray, closing "main" while
// minimize-to-tray is off, a restart after a self-update, or a fatal start-up failure (status
// 101).
#include <glib.h>

#include <cstdio>

#include "app/command_table.hpp"
#include "app/desktop.hpp"
#include "app/startup.hpp"
#include "logging/logging.hpp"
#include "platform/window_state.hpp"
#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/shell.hpp"
#include "sys/env_file.hpp"
#include "sys/program.hpp"

namespace {

constexpr logging::Logger log{"brivane_launcher_lib"};

struct Launcher {
  app::startup::EarlyStart started;
  std::shared_ptr<shell::Shell> shell;
  std::shared_ptr<const commands::Registry> registry;
};

[[noreturn]] void run(int argc, char** argv) {
  static Launcher l;
  // Where the program is installed, read before anything (a self-update) can replace it.
  (void)sys::program::installed_path();
  shell::Shell::remember_arguments(argc, argv);

  auto env = sys::env_file::load_for_process();
  l.started = app::startup::early_start(env.notices);
  const auto settings_at_start = l.started.state->settings->snapshot();

  // A second start asks this process for its window; the request runs on the main loop.
  app::desktop::claim_single_instance([] {
    shell::on_main([] {
      if (l.shell) l.shell->show_focus_unminimize();
    });
  });

  std::shared_ptr<const shell::AppConfig> config = app::desktop::build_context();
  l.registry = std::make_shared<const commands::Registry>(app::launcher_registry(*l.started.state, config));

  if (auto gtk = shell::Shell::init_toolkit(); !gtk) {
    std::fprintf(stderr, "running the application failed: %s\n", gtk.error().chain().c_str());
    shell::Shell::finish(101);
  }
  l.shell = shell::Shell::create({
      .config = config,
      .pages = shell::pages::embedded(),
      .window_state_file = platform::window_state_file(),
      .hardware_acceleration = settings_at_start.general.hardware_acceleration,
      .minimize_to_tray = [] { return l.started.state->settings->snapshot().general.minimize_to_tray; },
  });

  // When the loop is ready: "main", hidden, then the setup hook.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer) -> gboolean {
        l.shell->create_main_window(l.registry);
        if (auto setup = app::desktop::setup_hook(*l.shell, *l.started.state); !setup) {
          log.error("the setup hook failed", {{"error", setup.error().chain()}});
          std::fprintf(stderr, "the setup hook failed: %s\n", setup.error().chain().c_str());
          shell::Shell::finish(101);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  l.shell->run();
}

}  // namespace

int main(int argc, char** argv) { run(argc, argv); }
