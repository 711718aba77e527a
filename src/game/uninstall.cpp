#include "game/uninstall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/beneath.hpp"
#include "common/files.hpp"
#include "game/archive.hpp"
#include "game/install.hpp"
#include "game/install_root.hpp"
#include "game/leftovers.hpp"
#include "game/paths.hpp"
#include "game/pending.hpp"

namespace game::uninstall {

namespace fs = std::filesystem;
using common::Error;
using common::Status;

namespace {

bool is_regular_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The system's text of a failed removal, bare (the command answers it as it is).
Status bare(Status r) {
  if (!r) return common::fail(Error(r.error().links().back()));
  return {};
}

Status remove_path(const fs::path& p) { return bare(common::remove_tree(p, {.open_folders = true})); }

// `rel` below the root, reached from the root's descriptor without following links.
Status remove_below(const common::Fd& root_fd, const fs::path& root, const fs::path& rel) {
  return bare(common::remove_tree_beneath(root_fd, rel.native(), root / rel, {.open_folders = true}));
}

// Every game file the launcher may have put below the root: the installed manifest's and
// the pending list's.
std::vector<std::string> launcher_destinations(const fs::path& root) {
  std::vector<std::string> out = pending::read(root);
  if (auto installed = install::installed(root); installed && *installed) {
    std::vector<std::string> named = pending::destinations_of(**installed);
    out.insert(out.end(), named.begin(), named.end());
  }
  return out;
}

}  // namespace

Status remove_installation(const fs::path& root) {
  if (!common::exists_nofollow(root)) return {};
  // A root the launcher created holds nothing but the game.
  if (install_root::created_by_launcher(root)) return remove_path(root);

  auto root_fd = common::open_root(root.string());
  if (!root_fd) return common::fail(Error(root_fd.error().links().back()));
  auto below = [&](const fs::path& p) { return remove_below(*root_fd, root, p.lexically_relative(root)); };
  const std::vector<std::string> destinations = launcher_destinations(root);
  std::set<fs::path> folders;  // folders that held something of ours, below the root
  auto note_parents = [&](const fs::path& file) {
    for (fs::path d = file.parent_path(); d != root && d.native().size() > root.native().size(); d = d.parent_path())
      folders.insert(d);
  };

  // Temporaries and unpacking folders first: an unpacking folder holds files of an archive
  // whose destination may not be in place yet.
  std::set<fs::path> temp_folders = leftovers::folders_of(root, std::vector<std::string_view>(destinations.begin(),
                                                                                              destinations.end()));
  temp_folders.insert(paths::content_root(root));
  if (auto swept = leftovers::sweep(root, temp_folders); !swept)
    return common::fail(Error(swept.error().links().back()));
  for (const auto& d : temp_folders) note_parents(d / "x");

  std::set<std::string> done;
  for (const auto& dest : destinations) {
    if (!done.insert(dest).second) continue;
    auto file = paths::resolve_parent_within(root, dest, /*create=*/false);
    if (!file) continue;  // its folder is gone or leads out of the root: nothing of ours there
    note_parents(*file);
    if (archive::is_archive(dest) && is_regular_nofollow(*file)) {
      for (const auto& name : archive::top_names(*file)) TRY_STATUS(below(file->parent_path() / name));
    }
    TRY_STATUS(below(*file));
  }

  const fs::path content = paths::content_root(root);
  for (const fs::path& p : {content / "config-custom.xml", root / "config-custom.xml"}) {
    if (common::exists_nofollow(p)) note_parents(p);
    TRY_STATUS(below(p));
  }

  TRY_STATUS(below(root / paths::kCasDir));
  TRY_STATUS(below(root / std::string(paths::kInstalledManifest)));
  TRY_STATUS(below(root / std::string(paths::kFileIndex)));
  // The list goes only once what it names is gone; the lock file last (the caller holds it).
  TRY_STATUS(below(root / std::string(paths::kPendingList)));
  TRY_STATUS(below(root / std::string(paths::kLockFile)));

  // Folders left empty, deepest first; then the root when nothing is left in it.
  std::vector<fs::path> order(folders.begin(), folders.end());
  std::sort(order.begin(), order.end(),
            [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : order) {
    const std::string rel = d.lexically_relative(root).native();
    const size_t slash = rel.rfind('/');
    auto parent = common::open_folder_beneath(*root_fd, slash == std::string::npos ? "" : rel.substr(0, slash), false);
    if (parent)
      (void)::unlinkat(parent->fd.get(), rel.c_str() + (slash == std::string::npos ? 0 : slash + 1), AT_REMOVEDIR);
  }
  (void)::rmdir(root.c_str());
  return {};
}

}  // namespace game::uninstall
