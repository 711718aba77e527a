#include "app/app_state.hpp"

#include "gamelink/instances.hpp"

namespace app {

AppState::AppState(std::shared_ptr<settings::SettingsStore> store, updater::Config update)
    : session(std::make_shared<auth::Session>()),
      install_locks(std::make_shared<game::InstallLocks>()),
      game_link_port(std::make_shared<std::atomic<uint16_t>>(0)),
      instances(std::make_shared<gamelink::InstanceTable>()),
      self_update(updater::SelfUpdate::create(std::move(update))),
      updater(self_update->state()),
      settings(std::move(store)) {}

std::shared_ptr<AppState> AppState::create(std::shared_ptr<settings::SettingsStore> store, updater::Config update) {
  return std::make_shared<AppState>(std::move(store), std::move(update));
}

}  // namespace app
