// The settings module's commands: settings_get, settings_save, settings_reset.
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

struct SettingsCommands {
  std::shared_ptr<SettingsStore> store;
  // The effects outside the launcher's own process (launch at login, the game's
  // config-custom.xml), run after every stored change.
  std::function<void(sys::AppHandle&, const LauncherSettings&)> apply_runtime_effects;
};

commands::Reply settings_get(const SettingsCommands& deps);
commands::Reply settings_save(sys::AppHandle& app, const SettingsCommands& deps, LauncherSettings next);
commands::Reply settings_reset(sys::AppHandle& app, const SettingsCommands& deps);

void register_commands(commands::Registry& registry, SettingsCommands deps);

}  // namespace settings
