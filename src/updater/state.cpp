/*
 * Holds the update status behind a mutex and turns it into JSON for the pages. Callers receive
 * copies, so they can serialise or send a status without holding the lock.
 */
#include "updater/state.hpp"

namespace updater {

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
  j["can_self_update"] = can_self_update;
  return j;
}

UpdaterState::UpdaterState(std::string current_version) { status_.current_version = std::move(current_version); }

UpdaterStatus UpdaterState::copy() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The callback runs with the mutex held, so it must not call copy() or mutate() on the same
// object: the mutex is not recursive.
UpdaterStatus UpdaterState::mutate(const std::function<void(UpdaterStatus&)>& change) {
  std::lock_guard lock(mu_);
  change(status_);
  return status_;
}

}  // namespace updater
