#include "commands/settings/commands.hpp"

#include "commands/registry.hpp"
#include "logging/logging.hpp"
#include "settings/effects.hpp"
#include "settings/store.hpp"
#include "sys/app_handle.hpp"

namespace commands::settings {

namespace {
constexpr logging::Logger log{"brivane_launcher_lib::commands", "settings"};

Reply store_and_apply(sys::AppHandle& app, const SettingsCommands& deps, ::settings::LauncherSettings next,
                      std::string_view log_message) {
  if (auto r = deps.store->replace(std::move(next)); !r) return err(r.error().message());
  ::settings::LauncherSettings stored = deps.store->snapshot();
  ::settings::apply_env_effects(stored);
  if (deps.apply_runtime_effects) deps.apply_runtime_effects(app, stored);
  ::settings::emit_changed(app, stored);
  log.info(log_message);
  return ok(::settings::to_json(stored));
}
}  // namespace

Reply settings_get(const SettingsCommands& deps) { return ok(::settings::to_json(deps.store->snapshot())); }

Reply settings_save(sys::AppHandle& app, const SettingsCommands& deps, ::settings::LauncherSettings next) {
  return store_and_apply(app, deps, std::move(next), "settings saved");
}

Reply settings_reset(sys::AppHandle& app, const SettingsCommands& deps) {
  return store_and_apply(app, deps, ::settings::LauncherSettings::defaults(), "settings reset to defaults");
}

void register_commands(Registry& registry, SettingsCommands deps) {
  auto d = std::make_shared<const SettingsCommands>(std::move(deps));
  registry.add("settings_get", Kind::AtOnce, [d](const Context&, const Args&) { return settings_get(*d); });
  registry.add("settings_save", Kind::AtOnce, [d](const Context& c, const Args& a) -> Reply {
    auto next = a.record<::settings::LauncherSettings>("next", [](const Json& v) { return ::settings::from_json(v); });
    if (!next) return err(next.error());
    return settings_save(*c.app, *d, std::move(*next));
  });
  registry.add("settings_reset", Kind::AtOnce,
               [d](const Context& c, const Args&) { return settings_reset(*c.app, *d); });
}

}  // namespace commands::settings
