/*
 * Brings up the parts that need no window, each step relying on the one before it. Logging comes
 * first so that later steps can report, then the settings are loaded and their environment effects
 * applied, and the state takes over the store last.
 */
#include "app/startup.hpp"

#include <filesystem>

#include "http/transfer.hpp"
#include "settings/effects.hpp"
#include "sys/folders.hpp"
#include "sys/program.hpp"

namespace app::startup {

namespace fs = std::filesystem;

namespace {
constexpr logging::Logger log{"brivane_launcher_lib"};
constexpr logging::Logger settings_log = log.for_area("settings");
}  // namespace

std::shared_ptr<settings::SettingsStore> load_settings() {
  std::error_code ec;
  fs::create_directories(sys::folders::settings_dir(), ec);  // a failure shows up as a load from defaults
  return settings::SettingsStore::load(settings::settings_file());
}

void apply_startup_environment(const settings::LauncherSettings& copy) {
  settings::apply_hardware_acceleration(copy);
  settings::apply_env_effects(copy);
}

updater::Config launcher_update_config() {
  updater::Config c = updater::built_in_config();
  // Without an installed path both fields keep their built-in values. With /opt/game/launcher,
  // `app_dir` becomes /opt/game and `program_name` becomes launcher.
  if (const auto& program = sys::program::installed_path()) {
    c.app_dir = program->parent_path();
    c.program_name = program->filename().string();
  }
  return c;
}

EarlyStart early_start(const std::vector<sys::env_file::Notice>& env_notices, updater::Config update,
                       std::shared_ptr<auth::CredentialStore> credentials) {
  EarlyStart out;
  out.log_guard = logging::init();
  log.info("brivane-launcher starting up");
  for (const auto& n : env_notices) settings_log.warn(n.message, {{"path", n.path}, {"reason", n.reason}});
  // libcurl's process-wide set-up, while only this thread runs.
  http::global_init();

  auto store = load_settings();
  apply_startup_environment(store->snapshot());
  // The store is moved into the state here, so anything that reads `store` must come before this
  // line.
  out.state = AppState::create(std::move(store), std::move(update), std::move(credentials));
  return out;
}

}  // namespace app::startup
