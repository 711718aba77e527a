// The settings commands: settings_get, settings_save, settings_reset.
#pragma once

#include "commands/reply.hpp"
#include "settings/settings.hpp"

namespace app {
class AppHandle;
class AppState;
}  // namespace app

namespace commands {

// The current record.
Reply settings_get(app::AppState& state);
// Stores `next`, applies its effects, tells the pages, answers the stored record; on a
// failed write answers the system's error text and changes nothing.
Reply settings_save(app::AppHandle& app, app::AppState& state, settings::LauncherSettings next);
// settings_save with a fresh default record.
Reply settings_reset(app::AppHandle& app, app::AppState& state);

}  // namespace commands
