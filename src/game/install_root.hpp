// The install root as a place several launcher processes share: creating it (marked as the
// launcher's own, so that uninstall may take it whole) and the lock file that keeps the
// install runs, verifications and uninstalls of separate processes from interleaving.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace game::install_root {

namespace fs = std::filesystem;

// Creates the root (and its missing ancestors) when it does not exist; a root created here
// gets the marker file. An existing root is left as it is.
// Errors: "mkdir {}" over the system error.
common::Status ensure(const fs::path& root);

// True when the root holds the marker as a regular file.
bool created_by_launcher(const fs::path& root);

// True when something stands at the root's lock file name (the root has seen a run).
bool has_lock_file(const fs::path& root);

// An exclusive lock on root/.brivane-install.lock, held until the object goes away. Another
// process that removes the lock file while it holds the lock (an uninstall) does not let two
// holders in: a holder whose file is no longer the one at the name tries again.
class RootLock {
 public:
  // Waits for the lock. With `create_root` the root is created first (see `ensure`), on every
  // try; without it a root that does not exist answers none (nothing to lock).
  static common::Result<std::optional<RootLock>> acquire(const fs::path& root, bool create_root);

 private:
  explicit RootLock(common::Fd fd) : fd_(std::move(fd)) {}
  common::Fd fd_;  // closing it releases the lock
};

}  // namespace game::install_root
