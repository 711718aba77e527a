// The settings commands: settings_get, settings_save, settings_reset.
#pragma once

#include <functional>
#include <memory>

#include "commands/reply.hpp"
#include "settings/settings.hpp"

namespace sys {
class AppHandle;
}
namespace settings {
class SettingsStore;
}

namespace commands {

class Registry;

struct SettingsCommands {
  std::shared_ptr<settings::SettingsStore> store;
  // The effects outside the launcher's own process (launch at login, the game's
  // config-custom.xml), run after every stored change.
  std::function<void(sys::AppHandle&, const settings::LauncherSettings&)> apply_runtime_effects;
};

Reply settings_get(const SettingsCommands& deps);
Reply settings_save(sys::AppHandle& app, const SettingsCommands& deps, settings::LauncherSettings next);
Reply settings_reset(sys::AppHandle& app, const SettingsCommands& deps);

void register_settings_commands(Registry& registry, SettingsCommands deps);

}  // namespace commands
