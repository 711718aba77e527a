#include "app/app_state.hpp"

namespace app {

nlohmann::ordered_json LauncherUser::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = id;
  j["login"] = login;
  j["nickname"] = nickname;
  j["role"] = role;
  j["betaAccess"] = beta_access;
  return j;
}

nlohmann::ordered_json UpdaterStatus::to_json() const {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["current_version"] = current_version;
  j["available_version"] = available_version ? J(*available_version) : J(nullptr);
  j["notes"] = notes ? J(*notes) : J(nullptr);
  j["min_version_violation"] = min_version_violation;
  j["auto_installing"] = auto_installing;
  j["installing"] = installing;
  j["bytes_done"] = bytes_done;
  j["bytes_total"] = bytes_total ? J(*bytes_total) : J(nullptr);
  j["finished"] = finished;
  j["error"] = error ? J(*error) : J(nullptr);
  return j;
}

UpdaterStatus UpdaterState::copy() const {
  std::lock_guard lock(mu_);
  return status_;
}

UpdaterStatus UpdaterState::mutate(const std::function<void(UpdaterStatus&)>& change) {
  std::lock_guard lock(mu_);
  change(status_);
  return status_;
}

AppState::AppState(std::shared_ptr<settings::SettingsStore> store)
    : auth(std::make_shared<Locked<AuthState>>()),
      game_link_port(std::make_shared<std::atomic<uint16_t>>(0)),
      updater(std::make_shared<UpdaterState>()),
      settings(std::move(store)) {}

std::shared_ptr<AppState> AppState::create(std::shared_ptr<settings::SettingsStore> store) {
  return std::make_shared<AppState>(std::move(store));
}

std::shared_ptr<InstallLock> AppState::install_lock_for(std::string_view key) {
  std::lock_guard lock(locks_mu_);
  auto it = install_locks_.find(key);
  if (it == install_locks_.end()) it = install_locks_.emplace(std::string(key), std::make_shared<InstallLock>()).first;
  return it->second;
}

}  // namespace app
