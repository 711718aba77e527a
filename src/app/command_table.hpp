// The launcher's command table: every module's commands, each given what it needs of the
// process-wide state.
#pragma once

#include "app/app_state.hpp"
#include "commands/registry.hpp"
#include "settings/settings.hpp"

namespace sys {
class AppHandle;
}

namespace app {

commands::Registry launcher_registry(const AppState& state);

// The settings' effects outside the process: the launch-at-login entry and the live channel's
// config-custom.xml. Run at start-up and after every stored change.
void apply_runtime_effects(sys::AppHandle& app, const settings::LauncherSettings& s);

}  // namespace app
