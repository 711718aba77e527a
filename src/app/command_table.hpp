// The launcher's command table: every module's commands, each given what it needs of the
// process-wide state.
#pragma once

#include <memory>

#include "app/app_state.hpp"
#include "auth/access_token.hpp"
#include "commands/registry.hpp"
#include "platform/autostart.hpp"
#include "settings/settings.hpp"
#include "shell/config.hpp"

namespace sys {
class AppHandle;
}

namespace app {

// `config` is the application configuration the window shell holds (about_info reads it).
commands::Registry launcher_registry(const AppState& state, std::shared_ptr<const shell::AppConfig> config);
// The same with the built-in configuration (for the tests).
commands::Registry launcher_registry(const AppState& state);

// The fresh access token as every module that calls the website for the player gets it.
auth::AccessTokenSource access_token_source(const AppState& state);

// The settings' effects outside the process: the launch-at-login entry and the live channel's
// config-custom.xml. Run at start-up and after every stored change.
void apply_runtime_effects(sys::AppHandle& app, const settings::LauncherSettings& s);

// Brings the login entry in line with general.startWithSystem (the process-wide entry unless
// another is given). Failures are logged, never answered.
void apply_launch_at_login(const settings::LauncherSettings& s, platform::Autostart& autostart = platform::autostart());

}  // namespace app
