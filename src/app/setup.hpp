// The setup hook: what runs once the launcher's state is built and, for the desktop program,
// once the main loop is ready with "main" created hidden. Written once here; the desktop
// program (app/desktop) supplies its window's steps, brivane-harness supplies none.
#pragma once

#include <functional>
#include <memory>

#include "app/app_state.hpp"
#include "common/error.hpp"
#include "sys/runtime.hpp"

namespace sys {
class AppHandle;
}

namespace app {

// The caller's steps inside the hook; an empty one is skipped.
struct SetupSteps {
  // The tray; its failure ends the hook with that error.
  std::function<common::Status()> build_tray;
  // "main" sized, centred and given its close handling.
  std::function<void()> place_window;
  // Runs as soon as the game link's start task is spawned, with its handle (it tells when the
  // port is recorded, or the start has failed).
  std::function<void(const sys::runtime::JoinHandle<void>&)> game_link_spawned;
  // "main" shown.
  std::function<void()> show_window;
};

// In this order: the settings' runtime effects; the tray; the window placed; the self-update
// checker; the game link's start task; game_link_spawned; the window shown; the boot session
// probe (once) and the access-token refresher (every 60 s). The tasks it starts are not
// awaited.
common::Status run_setup(const AppState& state, std::shared_ptr<sys::AppHandle> app, const SetupSteps& steps = {});

// The game link step alone: spawns its start task.
sys::runtime::JoinHandle<void> start_game_link(const AppState& state, std::shared_ptr<sys::AppHandle> app);

}  // namespace app
