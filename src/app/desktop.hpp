// The desktop program's start-up around the window shell: the single-instance hand-over, the
// application context built on a thread of its own, and the setup hook that runs when the
// main loop is ready. `run` (main.cpp) calls these in order.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "shell/config.hpp"

namespace shell {
class Shell;
}

namespace app::desktop {

// The folder the single-instance lock and socket live in (the launcher's data folder).
std::filesystem::path instance_dir();

// Hands over to a launcher already running for this user and ends the process with status 0,
// or returns with this process holding the lock; `on_second_start` then runs on the
// listener's thread whenever the program is started again. Ends the process with 101 when
// neither is possible.
void claim_single_instance(std::function<void()> on_second_start);

// Builds the application context on a thread with an 8 MiB stack and waits for it. Ends the
// process with 101 when the thread cannot be made or the build fails.
std::shared_ptr<const shell::AppConfig> build_context();

// The setup hook (app::run_setup) with the window's steps, on the main thread, after "main"
// was created hidden: the tray, "main" sized to 1100 x 700 and centred with its close
// handling, and "main" shown.
common::Status setup_hook(shell::Shell& shell, const AppState& state);

}  // namespace app::desktop
