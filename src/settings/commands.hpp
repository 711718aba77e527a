// The settings module's commands: settings_get, settings_save, settings_reset. They sit with
// the registry, which sits above the settings module.
#pragma once

#include <functional>
#include <memory>

#include "commands/registry.hpp"
#include "commands/reply.hpp"
#include "settings/settings.hpp"

namespace sys {
class AppHandle;
}
namespace settings {
class SettingsStore;
}

namespace commands::settings {

struct SettingsCommands {
  std::shared_ptr<::settings::SettingsStore> store;
  // The effects outside the launcher's own process (launch at login, the game's
  // config-custom.xml), run after every stored change.
  std::function<void(sys::AppHandle&, const ::settings::LauncherSettings&)> apply_runtime_effects;
};

Reply settings_get(const SettingsCommands& deps);
Reply settings_save(sys::AppHandle& app, const SettingsCommands& deps, ::settings::LauncherSettings next);
Reply settings_reset(sys::AppHandle& app, const SettingsCommands& deps);

void register_commands(Registry& registry, SettingsCommands deps);

}  // namespace commands::settings
