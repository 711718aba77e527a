/*
 * Builds the parts of the process-wide state and links those that depend on each other: the auth
 * services wrap the same session object that the state exposes, and the updater status comes from
 * the self-update object.
 */
#include "app/app_state.hpp"

#include "game/cdn_token.hpp"
#include "gamelink/instances.hpp"
#include "sys/build_config.hpp"

namespace app {

// Members are initialised in the header's declaration order, so `session` must stay declared
// before `auth`, and `self_update` before `updater`.
AppState::AppState(std::shared_ptr<settings::SettingsStore> store, updater::Config update,
                   std::shared_ptr<auth::CredentialStore> credentials)
    : session(std::make_shared<auth::Session>()),
      auth(auth::make_services(session, std::move(credentials), auth::website_api(), game::cdn_token::clear)),
      install_locks(std::make_shared<game::InstallLocks>()), game_link_port(std::make_shared<std::atomic<uint16_t>>(0)),
      instances(std::make_shared<gamelink::InstanceTable>()),
      self_update(updater::SelfUpdate::create(std::move(update))), updater(self_update->state()),
      settings(std::move(store)) {}

std::shared_ptr<AppState> AppState::create(std::shared_ptr<settings::SettingsStore> store, updater::Config update,
                                           std::shared_ptr<auth::CredentialStore> credentials) {
  return std::make_shared<AppState>(std::move(store), std::move(update), std::move(credentials));
}

}  // namespace app
