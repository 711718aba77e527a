#include "game/install_root.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "game/paths.hpp"

namespace game::install_root {

using common::Error;
using common::Result;
using common::Status;

Status ensure(const fs::path& root) {
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0) return {};
  std::error_code ec;
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  if (ec) return common::fail(Error::from(ec).context(fmt::format("mkdir {}", root.string())));
  if (::mkdir(root.c_str(), 0777) != 0) {
    if (errno == EEXIST) return {};  // another process made it first: not ours to mark
    return common::fail(common::last_os_error().context(fmt::format("mkdir {}", root.string())));
  }
  // Killed between the two steps, the root stays unmarked: uninstall then removes what it
  // knows and the root itself once empty, which is all there is.
  auto marker = common::Fd::open(root / paths::kRootMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (!marker) return common::fail(std::move(marker.error()).context(fmt::format("mkdir {}", root.string())));
  return {};
}

bool created_by_launcher(const fs::path& root) {
  struct stat st;
  return ::lstat((root / paths::kRootMarker).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_lock_file(const fs::path& root) {
  struct stat st;
  return ::lstat((root / paths::kLockFile).c_str(), &st) == 0;
}

Result<std::optional<RootLock>> RootLock::acquire(const fs::path& root, bool create_root) {
  const fs::path path = root / paths::kLockFile;
  for (;;) {
    if (create_root) TRY_STATUS(ensure(root));
    auto fd = common::Fd::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (!fd) {
      struct stat st;
      if (!create_root && ::lstat(root.c_str(), &st) != 0) return std::optional<RootLock>{};
      return common::fail(std::move(fd.error()).context(fmt::format("locking {}", path.string())));
    }
    if (auto regular = common::expect_regular(*fd); !regular)
      return common::fail(std::move(regular.error()).context(fmt::format("locking {}", path.string())));
    int rc;
    do rc = ::flock(fd->get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return common::fail(common::last_os_error().context(fmt::format("locking {}", path.string())));
    // The file may have been removed (and the root with it) while this process waited.
    struct stat held, named;
    if (::fstat(fd->get(), &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return std::optional<RootLock>(RootLock(std::move(*fd)));
  }
}

}  // namespace game::install_root
