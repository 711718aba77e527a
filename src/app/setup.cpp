/*
 * Runs the last stage of start-up by interleaving the caller's window steps with the launch of
 * background tasks. The tray step is the only one that can end the sequence, and it comes before
 * this hook spawns a task, so its error leaves none of them running.
 */
#include "app/setup.hpp"

#include "app/command_table.hpp"
#include "auth/background.hpp"
#include "gamelink/link.hpp"
#include "updater/self_update.hpp"

namespace app {

sys::runtime::JoinHandle<void> start_game_link(const AppState& state, std::shared_ptr<sys::AppHandle> app) {
  return gamelink::spawn_start_task({.app = std::move(app),
                                     .instances = state.instances,
                                     .settings = state.settings,
                                     .access_token = access_token_source(state),
                                     .game_link_port = state.game_link_port});
}

common::Status run_setup(const AppState& state, std::shared_ptr<sys::AppHandle> app, const SetupSteps& steps) {
  apply_runtime_effects(*app, state.settings->snapshot());

  if (steps.build_tray) TRY_STATUS(steps.build_tray());
  if (steps.place_window) steps.place_window();

  updater::spawn_background_checker(state.self_update, app);
  auto game_link = start_game_link(state, app);
  // The callback gets a reference to this local handle, so it must not keep that reference after
  // it returns.
  if (steps.game_link_spawned) steps.game_link_spawned(game_link);

  if (steps.show_window) steps.show_window();

  auth::spawn_boot_probe(app, state.auth);
  // The last use of `app`, hence the move; the earlier calls needed it intact.
  auth::spawn_access_token_refresher(std::move(app), state.auth);
  return {};
}

}  // namespace app
