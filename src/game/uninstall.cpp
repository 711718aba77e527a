#include "game/uninstall.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sys/environment.hpp"
#include "game/install.hpp"
#include "game/paths.hpp"

namespace game::uninstall {

namespace fs = std::filesystem;
using common::Error;
using common::Status;

namespace {

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a file, a link or a whole folder (links inside are removed, not followed).
Status remove_path(const fs::path& p) {
  if (!exists_nofollow(p)) return {};
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return common::fail(common::os_error(ec.value()));
  return {};
}

// The top-level names inside a tar archive, as /usr/bin/tar lists them. Names that could leave
// the archive's folder are dropped. An archive that cannot be listed gives nothing.
std::set<std::string> archive_top_names(const fs::path& archive) {
  std::set<std::string> names;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return names;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string a0 = "/usr/bin/tar", a1 = "-tf", a2 = archive.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  auto env = sys::environment::snapshot();
  pid_t pid;
  int rc = posix_spawn(&pid, "/usr/bin/tar", &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return names;
  }
  std::string listing;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    listing.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return names;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string_view line(listing.data() + pos, (nl == std::string::npos ? listing.size() : nl) - pos);
    pos = nl == std::string::npos ? listing.size() : nl + 1;
    while (line.starts_with("./")) line.remove_prefix(2);
    if (line.empty() || line.front() == '/') continue;
    std::string_view top = line.substr(0, line.find('/'));
    if (top.empty() || top == "." || top == "..") continue;
    names.emplace(top);
  }
  return names;
}

bool is_launcher_temp(const std::string& name) {
  return name.size() > 1 && name.front() == '.' &&
         (name.ends_with(".brivane-tmp") || name.ends_with(".brivane-untar"));
}

}  // namespace

Status remove_installation(const fs::path& root) {
  if (!exists_nofollow(root)) return {};

  auto installed = install::installed(root);
  std::set<fs::path> folders;  // folders that held something of ours, below the root

  auto note_parents = [&](const fs::path& file) {
    for (fs::path d = file.parent_path(); d != root && d.native().size() > root.native().size(); d = d.parent_path())
      folders.insert(d);
  };

  if (installed && *installed) {
    for (const auto& blob : (*installed)->blobs) {
      for (const auto& dest : blob.destinations) {
        if (dest.platform != manifest::Platform::Macos) continue;
        if (!paths::check_destination(dest.path)) continue;
        auto file = paths::resolve_parent_within(root, dest.path, /*create=*/false);
        if (!file) continue;  // its folder is gone or leads out of the root: nothing of ours there
        note_parents(*file);
        if (dest.path.ends_with(".tar") && is_regular_nofollow(*file)) {
          for (const auto& name : archive_top_names(*file)) TRY_STATUS(remove_path(file->parent_path() / name));
        }
        TRY_STATUS(remove_path(*file));
      }
    }
  }

  const fs::path content = paths::content_root(root);
  for (const fs::path& p : {content / "config-custom.xml", content / "config-custom.xml.tmp", root / "config-custom.xml"}) {
    if (exists_nofollow(p)) note_parents(p);
    TRY_STATUS(remove_path(p));
  }

  // The launcher's temporary names beside the files it placed.
  for (const auto& dir : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (is_launcher_temp(name)) TRY_STATUS(remove_path(it->path()));
    }
  }

  TRY_STATUS(remove_path(root / paths::kCasDir));
  TRY_STATUS(remove_path(root / std::string(paths::kInstalledManifest)));
  TRY_STATUS(remove_path(root / (std::string(paths::kInstalledManifest) + ".tmp")));

  // Folders left empty, deepest first; then the root when nothing is left in it.
  std::vector<fs::path> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : order) (void)::rmdir(d.c_str());
  (void)::rmdir(root.c_str());
  return {};
}

}  // namespace game::uninstall
