/*
 * Holds the desktop process's start-up steps: claiming the single instance, building the window
 * shell's configuration on a thread with a large stack, and connecting the shared setup sequence
 * to the real window and tray. Failures in the first two print to standard error and end the
 * process with code 101.
 */
#include "app/desktop.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "app/setup.hpp"
#include "logging/logging.hpp"
#include "platform/single_instance.hpp"
#include "shell/gtk/shell.hpp"
#include "shell/gtk/window.hpp"
#include "sys/folders.hpp"

namespace app::desktop {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib"};
constexpr size_t kContextStack = 8 * 1024 * 1024;
// How long a second start keeps trying to reach the running launcher.
constexpr auto kHandOverWait = std::chrono::seconds(4);

}  // namespace

std::filesystem::path instance_dir() { return sys::folders::settings_dir(); }

void claim_single_instance(std::function<void()> on_second_start) {
  auto claimed = platform::claim_or_hand_over(instance_dir(), kHandOverWait);
  if (!claimed) {
    log.error("single instance check failed", {{"error", claimed.error().chain()}});
    std::fprintf(stderr, "brivane-launcher: %s\n", claimed.error().chain().c_str());
    shell::Shell::finish(101);
  }
  // The claim has three outcomes: an error ends with 101, an empty value means the running
  // launcher was reached and ends with 0, and a lock lets this process go on. The code below
  // relies on finish() not returning, since it reads the lock.
  if (!*claimed) {
    log.info("another launcher is running; it shows its window");
    shell::Shell::finish(0);
  }
  // The lock is held for the life of the process.
  static std::optional<platform::InstanceLock> held;
  held = std::move(*claimed);
  held->serve(std::move(on_second_start));
}

std::shared_ptr<const shell::AppConfig> build_context() {
  struct Job {
    common::Result<shell::AppConfig> result = common::fail("not built");
  } job;
  // Plain pthreads are used because std::thread offers no way to set the stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        // An exception must not leave a thread's start routine, so it becomes an error result for
        // the caller to report.
        try {
          j->result = shell::build_config();
        } catch (const std::exception& e) {
          j->result = common::fail(e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", common::os_error(rc).c_str());
    shell::Shell::finish(101);
  }
  // `job` lives on this function's stack and the thread writes into it, so the join must come
  // before the result is read.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "building the application context failed: %s\n", job.result.error().chain().c_str());
    shell::Shell::finish(101);
  }
  return std::make_shared<const shell::AppConfig>(std::move(*job.result));
}

common::Status setup_hook(shell::Shell& shell, const AppState& state) {
  return run_setup(state, shell.app_handle(),
                   {.build_tray = [&shell] { return shell.build_tray(); },
                    .place_window =
                        [&shell] {
                          // There may be no main window; then sizing, centring and the close
                          // handler are all skipped.
                          if (shell::MainWindow* main = shell.main_window()) {
                            main->set_size(1100, 700);
                            main->center();
                            shell.install_close_handler();
                          }
                        },
                    .show_window =
                        [&shell] {
                          if (shell::MainWindow* main = shell.main_window()) main->show();
                        }});
}

}  // namespace app::desktop
