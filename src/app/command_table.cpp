#include "app/command_table.hpp"

#include "auth/access_token.hpp"
#include "commands/log.hpp"
#include "commands/settings.hpp"
#include "commands/web.hpp"
#include "game/commands.hpp"
#include "game/config_custom.hpp"
#include "settings/effects.hpp"
#include "shell/general_commands.hpp"

namespace app {

void apply_runtime_effects(sys::AppHandle&, const settings::LauncherSettings& s) {
  settings::apply_launch_at_login(s);
  game::write_live_config_custom(s.general.language);
}

commands::Registry launcher_registry(const AppState& state, std::shared_ptr<const shell::AppConfig> config) {
  commands::Registry r;
  // The credential store comes with the session; until then no refresh token is stored.
  shell::register_commands(r, {.config = std::move(config), .session = state.session, .has_refresh_token = [] { return false; }});
  commands::register_settings_commands(r, {.store = state.settings, .apply_runtime_effects = apply_runtime_effects});
  commands::register_web_commands(r);
  commands::register_log_commands(r);
  game::commands::register_commands(r, {.settings = state.settings,
                                        .install_locks = state.install_locks,
                                        .access_token = auth::no_session()});
  return r;
}

}  // namespace app
