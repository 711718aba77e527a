/*
 * Reads the launcher settings for a page or replaces them as a whole. Saving and resetting share
 * one path, which stores first, then applies the effects, announces the change and answers with
 * the stored settings as JSON.
 */
#include "commands/settings.hpp"

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "logging/logging.hpp"
#include "settings/effects.hpp"
#include "settings/store.hpp"

namespace commands {

namespace {
constexpr std::string_view kTarget = "brivane_launcher_lib::commands";

Reply store_and_apply(app::AppHandle& app, app::AppState& state, settings::LauncherSettings next,
                      std::string_view log_message) {
  // When the store refuses, no effect runs and no change is announced.
  if (auto r = state.settings->replace(std::move(next)); !r) return err(r.error().message());
  // `next` has been moved from, so everything below works from the store's own copy.
  settings::LauncherSettings stored = state.settings->snapshot();
  settings::apply_env_effects(stored);
  settings::apply_runtime_effects(app, stored);
  settings::emit_changed(app, stored);
  logging::info(kTarget, log_message, {{"target", "settings"}});
  return ok(settings::to_json(stored));
}
}  // namespace

Reply settings_get(app::AppState& state) { return ok(settings::to_json(state.settings->snapshot())); }

Reply settings_save(app::AppHandle& app, app::AppState& state, settings::LauncherSettings next) {
  return store_and_apply(app, state, std::move(next), "settings saved");
}

Reply settings_reset(app::AppHandle& app, app::AppState& state) {
  return store_and_apply(app, state, settings::LauncherSettings::defaults(), "settings reset to defaults");
}

}  // namespace commands
