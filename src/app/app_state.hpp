// The process-wide state, built once at start-up and never replaced: every module's own state
// object, held here so the composition root can hand each module what it needs. Each part is a
// shared handle that a task may keep on its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "auth/credential_store.hpp"
#include "auth/session.hpp"
#include "auth/state.hpp"
#include "game/install_lock.hpp"
#include "settings/store.hpp"
#include "updater/self_update.hpp"
#include "updater/state.hpp"

namespace gamelink {
class InstanceTable;
}

namespace app {

class AppState {
 public:
  // `update` configures the self-update; the built-in one names no application folder, so it
  // installs nothing. `credentials` keeps the refresh token (in memory unless the caller
  // chooses: the launcher uses the desktop's Secret Service).
  explicit AppState(
      std::shared_ptr<settings::SettingsStore> settings, updater::Config update = updater::built_in_config(),
      std::shared_ptr<auth::CredentialStore> credentials = std::make_shared<auth::MemoryCredentialStore>());
  static std::shared_ptr<AppState> create(
      std::shared_ptr<settings::SettingsStore> settings, updater::Config update = updater::built_in_config(),
      std::shared_ptr<auth::CredentialStore> credentials = std::make_shared<auth::MemoryCredentialStore>());

  const std::shared_ptr<auth::Session> session;
  // The session's upkeep around `session`: credential store, website, refresh lock.
  const std::shared_ptr<auth::Services> auth;
  const std::shared_ptr<game::InstallLocks> install_locks;
  // 0 until the game link server listens; then its port, written once.
  const std::shared_ptr<std::atomic<uint16_t>> game_link_port;
  // The game clients started by this launcher.
  const std::shared_ptr<gamelink::InstanceTable> instances;
  const std::shared_ptr<updater::SelfUpdate> self_update;
  const std::shared_ptr<updater::UpdaterState> updater;  // self_update's status
  const std::shared_ptr<settings::SettingsStore> settings;
};

}  // namespace app
