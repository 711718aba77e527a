#include "common/files.hpp"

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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

bool exists_nofollow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status remove_tree(const fs::path& path, RemoveTreeOptions options) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : fail_rm(path, errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail_rm(path, errno);
    return {};
  }
  if (options.open_folders && (st.st_mode & S_IRWXU) != S_IRWXU)
    (void)::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  for (const auto& name : names_in(path)) TRY_STATUS(remove_tree(path / name, options));
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail_rm(path, errno);
  return {};
}

}  // namespace common
