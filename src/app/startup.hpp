// The window-free part of start-up, shared by the desktop program and brivane-harness. The
// caller applies the ".env" file first (sys::env_file::load_for_process) and passes its
// notices; then, in this order:
//   logging starts and writes "brivane-launcher starting up" (the notices follow as warnings);
//   the settings folder is created (a failure is ignored) and the settings are loaded;
//   the environment effects of one copy of them (hardware acceleration, multi-instance,
//   install location);
//   AppState is built around the store.
#pragma once

#include <memory>
#include <vector>

#include "app/app_state.hpp"
#include "auth/credential_store.hpp"
#include "sys/env_file.hpp"
#include "logging/logging.hpp"
#include "settings/store.hpp"

namespace app::startup {

// The desktop program's self-update: the built-in feed and key, and the folder of the installed
// program (sys::program) as the application folder it replaces.
updater::Config launcher_update_config();

struct EarlyStart {
  // Keeps the log writer alive: hold it for the life of the process.
  logging::WriterGuard log_guard;
  std::shared_ptr<AppState> state;
};

// Ends the process with status 101 when logging cannot start. `update` configures the
// self-update (the launcher's own: the built-in feed and key over the running program's
// folder). `credentials` keeps the refresh token: the desktop's Secret Service unless the
// caller chooses another store (brivane-harness keeps it in memory).
EarlyStart early_start(const std::vector<sys::env_file::Notice>& env_notices = {},
                       updater::Config update = launcher_update_config(),
                       std::shared_ptr<auth::CredentialStore> credentials = auth::secret_service_store());

// The settings step alone: creates the folder (ignoring a failure) and loads the file.
std::shared_ptr<settings::SettingsStore> load_settings();

// The environment step alone, on one copy of the settings.
void apply_startup_environment(const settings::LauncherSettings& copy);

}  // namespace app::startup
