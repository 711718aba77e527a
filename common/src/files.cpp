/*
 * Lists folders and removes whole trees. remove_tree and remove_tree_beneath each open the folder
 * that holds the target and pass it to remove_at, which recurses with the names that names_at
 * reads. Below that folder the work goes by open descriptor and single name, not by full path, so
 * a folder renamed or replaced by a link on the way does not lead the removal elsewhere. Something
 * already gone counts as removed.
 */
#include "common/files.hpp"

#include "common/beneath.hpp"
#include "common/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace common {

namespace fs = std::filesystem;

namespace {

Status fail_rm(const fs::path& p, int err) {
  return fail(last_os_error(err).context(fmt::format("rm {}", p.string())));
}

}  // namespace

// Errors are not reported: a folder that cannot be opened gives an empty list, and a failure
// midway gives the names read so far.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// A link whose target is missing still exists here. Any lstat failure, a denied permission
// included, gives false.
bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// The names in an open folder (read through a descriptor of its own).
Result<std::vector<std::string>> names_at(const Fd& folder) {
  // Opening "." anew gives a separate read position, and closedir can close this descriptor while
  // the caller's stays open.
  int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return fail(last_os_error());
  }
  // The names are gathered in full before the caller removes anything, so deletions cannot disturb
  // the scan.
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// Removes `name` in the open folder `dir` and everything below it; every folder below is
// opened from the one above without following a link. `shown` words the errors.
Status remove_at(int dir, const std::string& name, const fs::path& shown, RemoveTreeOptions options) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status{} : fail_rm(shown, errno);
  if (!S_ISDIR(st.st_mode)) {
    // unlinkat removes a link itself, never its target.
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail_rm(shown, errno);
    return {};
  }
  // AT_SYMLINK_NOFOLLOW: a link put in the folder's place meanwhile is refused, never followed.
  if (options.open_folders && (st.st_mode & S_IRWXU) != S_IRWXU)
    (void)::fchmodat(dir, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
  // A failed open is not reported at once: the unlinkat below can still remove an empty folder
  // that may not be read, and otherwise supplies the error.
  int fd = retry_eintr([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd >= 0) {
    const Fd sub(fd);
    auto names = names_at(sub);
    if (!names) return fail(std::move(names.error()).context(fmt::format("rm {}", shown.string())));
    // Each level keeps its descriptor open during the recursion, so the depth of the tree is
    // bounded by the descriptor limit.
    for (const auto& n : *names) TRY_STATUS(remove_at(sub.get(), n, shown / n, options));
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail_rm(shown, errno);
  return {};
}

}  // namespace

Status remove_tree(const fs::path& path, RemoveTreeOptions options) {
  fs::path p = path;
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();  // "a/b/" is "a/b"
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  // O_PATH needs no read permission on the parent; the descriptor serves only as the base for the
  // calls in remove_at. Links in the parent's own path are followed.
  int fd = retry_eintr([&] { return ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return errno == ENOENT ? Status{} : fail_rm(path, errno);
  const Fd dir(fd);
  return remove_at(dir.get(), p.filename().string(), path, options);
}

Status remove_tree_beneath(const Fd& root, std::string_view rel, const fs::path& shown, RemoveTreeOptions options) {
  const size_t slash = rel.rfind('/');
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // For "a/b/c" this opens "a/b" beneath root and leaves "c" to remove_at; a bare "c" passes an
  // empty folder path.
  auto folder = open_folder_beneath(root, slash == std::string_view::npos ? "" : rel.substr(0, slash), false);
  if (!folder) {
    const BeneathError& e = folder.error();
    switch (e.kind) {
      case BeneathError::Kind::Missing: return {};  // nothing there
      case BeneathError::Kind::Link: return failf("rm {}: {} is a link", shown.string(), e.at);
      case BeneathError::Kind::NotFolder: return failf("rm {}: {} is not a folder", shown.string(), e.at);
      case BeneathError::Kind::System: break;
    }
    return fail(Error(e.error).context(fmt::format("rm {}", shown.string())));
  }
  return remove_at(folder->fd.get(), name, shown, options);
}

}  // namespace common
