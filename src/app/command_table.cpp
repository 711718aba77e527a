/*
 * Wires the process-wide state into the modules: launcher_registry() fills one registry by passing
 * each module's register_commands() the handles and callbacks it needs. Callbacks that need state
 * capture shared handles by value, so they keep their part alive without holding on to the
 * AppState. The settings module also receives apply_runtime_effects(), which carries a settings
 * change over to the login entry and the game's live configuration.
 */
#include "app/command_table.hpp"

#include <stdexcept>

#include "auth/access_token.hpp"
#include "auth/commands.hpp"
#include "auth/session.hpp"
#include "game/commands.hpp"
#include "game/config_custom.hpp"
#include "game/manifest_fetch.hpp"
#include "gamelink/commands.hpp"
#include "http/commands.hpp"
#include "logging/commands/commands.hpp"
#include "logging/logging.hpp"
#include "settings/commands.hpp"
#include "settings/store.hpp"
#include "shell/commands.hpp"
#include "updater/commands.hpp"

namespace app {

void apply_launch_at_login(const settings::LauncherSettings& s, platform::Autostart& autostart) {
  // Its records are the settings module's: the entry follows a setting.
  constexpr logging::Logger log{"brivane_launcher_lib::settings", "settings"};
  auto enabled = autostart.is_enabled();
  // A state that cannot be read counts as off. With start_with_system on, enable() is then tried;
  // with it off, both sides are false and nothing is changed or logged.
  bool is_on = enabled && *enabled;
  bool want = s.general.start_with_system;
  if (is_on != want) {
    auto r = want ? autostart.enable() : autostart.disable();
    if (r)
      log.info("autostart updated", {{"start_with_system", want}});
    else
      log.warn("autostart update failed", {{"error", r.error().chain()}});
  }
}

void apply_runtime_effects(sys::AppHandle&, const settings::LauncherSettings& s) {
  apply_launch_at_login(s);
  game::write_live_config_custom(s.general.language);
}

namespace {

// What the connection test reads of the settings: the http module sits beside the settings.
http::ProxySettings network_proxy_settings(const settings::SettingsStore& store) {
  // Takes a new snapshot at each call, so a connection test sees the proxy settings as they are
  // then, not as they were at registration.
  settings::Network n = store.snapshot().network;
  return {n.proxy_mode, n.proxy_host, n.proxy_port};
}

}  // namespace

auth::AccessTokenSource access_token_source(const AppState& state) { return auth::access_token_source(state.auth); }

commands::Registry launcher_registry(const AppState& state, std::shared_ptr<const shell::AppConfig> config) {
  commands::Registry r;
  shell::register_commands(r, {.config = std::move(config),
                               .session = state.session,
                               .has_refresh_token = [auth = state.auth] {
                                 return auth::load_refresh_token(*auth).has_value();
                               }});
  settings::register_commands(r, {.store = state.settings, .apply_runtime_effects = apply_runtime_effects});
  logging::register_commands(r);
  game::commands::Services game{.settings = state.settings,
                                .install_locks = state.install_locks,
                                .access_token = access_token_source(state)};
  // Game link gets its own shared copy of the services, so this must come before `game` is moved
  // into the game module's registration.
  gamelink::register_commands(r, {.game = std::make_shared<const game::commands::Services>(game),
                                  .session = state.session,
                                  .instances = state.instances,
                                  .game_link_port = state.game_link_port});
  game::commands::register_commands(r, std::move(game));
  auth::register_commands(r, state.auth);
  updater::register_commands(r, state.self_update);
  const auto& endpoints = state.self_update->config().endpoints;
  // The feed endpoint is fixed here: the first of the list is copied, and an empty list gives
  // nullopt. The token, proxy settings and manifest address are looked up whenever their callback
  // runs.
  http::register_commands(
      r, {.access_token = [s = state.auth] { return auth::current_access_token(*s); }},
      {.proxy_settings = [s = state.settings] { return network_proxy_settings(*s); },
       .configured_feed_endpoint = endpoints.empty() ? std::nullopt : std::optional<std::string>(endpoints.front()),
       .live_manifest_url = [] { return game::manifest_fetch::manifest_url_for(sys::Channel::Live); }});
  return r;
}

// The return type has no room for an error, so a failed configuration is thrown as
// std::logic_error.
commands::Registry launcher_registry(const AppState& state) {
  auto config = shell::build_config();
  // Its one fallible step reads the built-in version, which cannot fail for the constant.
  if (!config) throw std::logic_error("building the application configuration failed: " + config.error().chain());
  return launcher_registry(state, std::make_shared<const shell::AppConfig>(std::move(*config)));
}

}  // namespace app
