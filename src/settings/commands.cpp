/*
 * Registers the commands that read, replace and reset the launcher's settings. Save and reset
 * differ only in the settings they pass on; both then store them, apply their effects, announce
 * the change and reply with the stored result as JSON. The handlers share one copy of the
 * dependencies.
 */
#include "settings/commands.hpp"

#include "commands/registry.hpp"
#include "logging/logging.hpp"
#include "settings/effects.hpp"
#include "settings/store.hpp"
#include "sys/app_handle.hpp"

namespace settings {

namespace {
constexpr logging::Logger log{"brivane_launcher_lib::commands", "settings"};

commands::Reply store_and_apply(sys::AppHandle& app, const SettingsCommands& deps, LauncherSettings next,
                                std::string_view log_message) {
  // A failed store returns here, before an effect is applied or a change is announced.
  if (auto r = deps.store->replace(std::move(next)); !r) return commands::err(r.error().message());
  // next has been moved from, so the effects, the event and the reply all use this one snapshot of
  // the store.
  LauncherSettings stored = deps.store->snapshot();
  apply_env_effects(stored);
  // The callback is optional; when it is empty, only the environment effects are applied.
  if (deps.apply_runtime_effects) deps.apply_runtime_effects(app, stored);
  emit_changed(app, stored);
  log.info(log_message);
  return commands::ok(to_json(stored));
}
}  // namespace

commands::Reply settings_get(const SettingsCommands& deps) { return commands::ok(to_json(deps.store->snapshot())); }

commands::Reply settings_save(sys::AppHandle& app, const SettingsCommands& deps, LauncherSettings next) {
  return store_and_apply(app, deps, std::move(next), "settings saved");
}

commands::Reply settings_reset(sys::AppHandle& app, const SettingsCommands& deps) {
  return store_and_apply(app, deps, LauncherSettings::defaults(), "settings reset to defaults");
}

void register_commands(commands::Registry& registry, SettingsCommands deps) {
  using commands::Args;
  using commands::Context;
  using commands::Kind;
  // Each handler holds a reference to this copy, which keeps it alive after this function returns.
  auto d = std::make_shared<const SettingsCommands>(std::move(deps));
  registry.add("settings_get", Kind::AtOnce, [d](const Context&, const Args&) { return settings_get(*d); });
  registry.add("settings_save", Kind::AtOnce, [d](const Context& c, const Args& a) -> commands::Reply {
    // An argument that cannot be converted is answered with an error, and the store stays
    // unchanged.
    auto next = a.record<LauncherSettings>("next", [](const Json& v) { return from_json(v); });
    if (!next) return commands::err(next.error());
    return settings_save(*c.app, *d, std::move(*next));
  });
  registry.add("settings_reset", Kind::AtOnce,
               [d](const Context& c, const Args&) { return settings_reset(*c.app, *d); });
}

}  // namespace settings
