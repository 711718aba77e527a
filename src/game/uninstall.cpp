#include "game/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game/archive.hpp"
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
  if (ec) return common::fail(common::Error::from(ec));
  return {};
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
        if (archive::is_archive(dest.path) && is_regular_nofollow(*file)) {
          for (const auto& name : archive::top_names(*file)) TRY_STATUS(remove_path(file->parent_path() / name));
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
