/*
 * Lists three directory trees recursively and gathers their regular files into one vector, each
 * entry tagged with the layer of its tree. The walk records path, relative name, device and inode;
 * other entry types are only noted, while a failed system call on a folder or regular file ends
 * the whole collection. Two later steps work from a collected entry alone: one reopens the path
 * and compares device and inode with the recorded ones, the other turns layer and relative name
 * into install paths and modes.
 */
#include "inputs.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/text.hpp"

namespace trovel::inputs {

namespace {

// The error number comes in as a value because building the message may itself change errno.
common::Error io_error(const fs::path& path, int err) {
  return common::last_os_error(err).context(
      fmt::format("IO error for operation on {}: {}", lossy_text(path.native()), common::os_error(err)));
}

bool rejected(std::string_view name) {
  return name == ".git" || name == ".DS_Store" || name == "Thumbs.db" || name.ends_with(".tmp");
}

// Every "/"-separated piece is a real name: not empty, ".", or "..".
bool clean_pieces(std::string_view rel) {
  for (std::string_view piece : common::text::split(rel, '/'))
    if (piece.empty() || piece == "." || piece == "..") return false;
  return true;
}

// Closes the listing on every way out of walk. It must not be copied, or both copies would close
// the same handle. The recursion keeps one open per folder level.
struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d) ::closedir(d);
  }
};

// Callers must rule out folders and regular files first, since whatever the three tests miss is
// called a device. The results are string literals, so Skipped can keep a plain view of them.
std::string_view kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// What a tree's walk gathers.
struct Found {
  std::vector<SourceFile> files;
  std::vector<Skipped> skipped;
};

common::Status walk(const fs::path& dir, const std::string& rel_prefix, uint8_t layer, Found& out) {
  Dir handle{::opendir(dir.c_str())};
  if (!handle.d) return common::fail(io_error(dir, errno));
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(handle.d);
    if (!e) {
      if (errno != 0) return common::fail(io_error(dir, errno));
      return {};
    }
    const std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    // The lossy name serves for matching and for rel; path is joined from the raw bytes, so a name
    // that is not valid UTF-8 can still be opened.
    const std::string name = lossy_text(raw);
    if (rejected(name)) continue;
    const fs::path path = dir / raw;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return common::fail(io_error(path, errno));
      // Some file systems leave d_type unset. DT_LNK here stands for anything that is neither
      // folder nor regular file, and kind_of then picks the real kind from the mode.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      if (type == DT_LNK) {
        out.skipped.push_back({path, kind_of(st.st_mode)});
        continue;
      }
    }
    std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    if (type == DT_DIR) {
      TRY_STATUS(walk(path, rel, layer, out));
    } else if (type == DT_REG) {
      // Applies to the whole relative path, folder names included: a file named "a\b" gets rel
      // "a/b", and "a\..\b" becomes "a/../b", which the next test refuses.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      if (!clean_pieces(rel))
        return common::failf("file name {} gives an empty, \".\" or \"..\" path piece once \\ is read as a separator",
                             lossy_text(path.native()));
      // Which file this is, so that a link or another file put at its name later is not read.
      struct stat st;
      if (::fstatat(::dirfd(handle.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return common::fail(io_error(path, errno));
      if (S_ISDIR(st.st_mode)) continue;  // swapped for a folder while listed
      if (!S_ISREG(st.st_mode)) {
        out.skipped.push_back({path, kind_of(st.st_mode)});
        continue;
      }
      out.files.push_back({path, std::move(rel), layer, st.st_dev, st.st_ino});
    } else {
      struct stat st;
      const bool known = ::fstatat(::dirfd(handle.d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      // An entry whose status cannot be read does not end the walk: its kind then comes from the
      // listed type alone.
      out.skipped.push_back({path, known ? kind_of(st.st_mode) : kind_of(type == DT_LNK ? S_IFLNK : S_IFCHR)});
    }
  }
}

common::Status collect_tree(const fs::path& root, uint8_t layer, std::vector<SourceFile>& result,
                            std::vector<Skipped>* skipped) {
  struct stat st;
  // stat follows links, so a root may itself be a symbolic link to a folder, unlike the entries
  // below it.
  if (::stat(root.c_str(), &st) != 0) return common::fail(io_error(root, errno));
  if (!S_ISDIR(st.st_mode)) return common::failf("source root {} is not a folder", lossy_text(root.native()));
  Found tree;
  TRY_STATUS(walk(root, "", layer, tree));
  // Two files can share one rel, such as "a\b" beside "b" in folder "a"; the stable sort leaves
  // those in listing order.
  std::stable_sort(tree.files.begin(), tree.files.end(),
                   [](const SourceFile& a, const SourceFile& b) { return a.rel < b.rel; });
  if (result.empty())
    result = std::move(tree.files);  // the first tree: no second list while the two are joined
  else
    result.insert(result.end(), std::make_move_iterator(tree.files.begin()), std::make_move_iterator(tree.files.end()));
  if (skipped) {
    std::sort(tree.skipped.begin(), tree.skipped.end(),
              [](const Skipped& a, const Skipped& b) { return a.path.native() < b.path.native(); });
    skipped->insert(skipped->end(), tree.skipped.begin(), tree.skipped.end());
  }
  return {};
}

}  // namespace

// On failure no files are returned, but `skipped` may already hold entries of the trees that were
// finished.
common::Result<std::vector<SourceFile>> collect(const fs::path& shared, const fs::path& windows_overlay,
                                                const fs::path& macos_overlay, std::vector<Skipped>* skipped) {
  std::vector<SourceFile> result;
  TRY_STATUS(collect_tree(shared, kShared, result, skipped));
  TRY_STATUS(collect_tree(windows_overlay, kWindowsOverlay, result, skipped));
  TRY_STATUS(collect_tree(macos_overlay, kMacosOverlay, result, skipped));
  return result;
}

common::Result<common::Fd> open_source(const SourceFile& file) {
  const auto changed = [&](std::string_view what) {
    return common::failf("{} changed after it was collected: {}", lossy_text(file.path.native()), what);
  };
  auto fd = common::open_regular(file.path, /*follow_links=*/false);
  if (!fd) {
    // Tell a swap apart from a plain read error.
    struct stat st;
    // If lstat fails too, or still finds a regular file, the error of the open is the one
    // reported.
    if (::lstat(file.path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return changed("it is now a symbolic link");
      if (!S_ISREG(st.st_mode)) return changed("it is no longer a regular file");
    }
    return common::fail(std::move(fd.error())
                            .context(fmt::format("IO error for operation on {}: {}", lossy_text(file.path.native()),
                                                 fd.error().message())));
  }
  TRY(struct stat st, fd->stat());
  // The status is taken from the open descriptor, so it describes the file that will be read,
  // whatever the path names by now. An inode of 0 turns the comparison off.
  if (file.ino != 0 && (st.st_dev != file.dev || st.st_ino != file.ino))
    return changed("it is no longer the file found there");
  return std::move(*fd);
}

std::vector<manifest::Destination> destinations(const SourceFile& file) {
  using manifest::Platform;
  const auto windows = [](std::string path) {
    const uint32_t mode = path.ends_with(".exe") ? kModeExecutable : kModeRegular;
    return manifest::Destination{Platform::Windows, std::move(path), mode};
  };
  const auto macos = [](std::string path) {
    // An overlay file "Contents/MacOS/run" gets the executable mode; a shared file lands under
    // Contents/Resources/ and so gets the regular one.
    const uint32_t mode = path.starts_with("Dofus.app/Contents/MacOS/") ? kModeExecutable : kModeRegular;
    return manifest::Destination{Platform::Macos, std::move(path), mode};
  };
  // The number of entries returned must agree with destination_count. Any layer other than the
  // first two is treated as the macOS overlay.
  switch (file.layer) {
    case kShared: return {windows("app/" + file.rel), macos("Dofus.app/Contents/Resources/" + file.rel)};
    case kWindowsOverlay: return {windows("app/" + file.rel)};
    default: return {macos("Dofus.app/" + file.rel)};
  }
}

}  // namespace trovel::inputs
