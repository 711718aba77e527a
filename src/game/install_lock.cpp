/*
 * Finds or creates a key's lock under one mutex, so concurrent first callers share it.
 */
#include "game/install_lock.hpp"

namespace game {

std::shared_ptr<InstallLock> InstallLocks::for_key(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) it = locks_.emplace(std::string(key), std::make_shared<InstallLock>()).first;
  return it->second;
}

}  // namespace game
