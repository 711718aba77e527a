#include "game/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "sys/environment.hpp"
#include "manifest/manifest.hpp"

namespace game::paths {

using common::Error;
using common::Result;
using common::Status;

namespace {

// A variable's value when it is set, valid Unicode and not empty.
std::optional<std::string> non_empty_var(std::string_view name) {
  auto v = sys::environment::get_unicode(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

}  // namespace

bool is_within(const fs::path& inner, const fs::path& root) {
  const std::string& r = root.native();
  const std::string& i = inner.native();
  if (i == r) return true;
  if (r == "/") return !i.empty() && i[0] == '/';
  return i.size() > r.size() && i.compare(0, r.size(), r) == 0 && i[r.size()] == '/';
}

bool is_launcher_name(std::string_view rel) {
  // The place itself or anything below it (a folder there would block the file as well).
  for (std::string_view place : {kCasDir, kInstalledManifest, kInstalledManifestTemp, kFileIndex, kFileIndexTemp,
                                 kConfigCustomTemp, kPendingList, kPendingListTemp, kRootMarker, kLockFile})
    if (rel.starts_with(place) && (rel.size() == place.size() || rel[place.size()] == '/')) return true;
  for (size_t start = 0;;) {
    size_t end = rel.find('/', start);
    std::string_view piece = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.ends_with(kTempSuffix) || piece.ends_with(kStagingSuffix)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

Result<fs::path> install_root_for(Channel channel) {
  const char* var = channel == Channel::Beta ? "BRIVANE_GAME_BETA_INSTALL_DIR" : "BRIVANE_GAME_INSTALL_DIR";
  if (auto dir = non_empty_var(var)) return fs::path(*dir);
  auto home = non_empty_var("HOME");
  if (!home) {
    return std::unexpected(Error("environment variable not found").context("HOME env var not set on macOS"));
  }
  return fs::path(*home) / "Library" / "Application Support" / "Brivane" /
         (channel == Channel::Beta ? "game-beta" : "game");
}

fs::path content_root(const fs::path& install_root) { return install_root / "Dofus.app" / "Contents" / "Resources"; }

fs::path cas_object_path(const fs::path& install_root, const manifest::ContentHash& hash) {
  return manifest::object_path(install_root / kCasDir, hash);
}

fs::path destination_abs(const fs::path& install_root, std::string_view destination) {
  // Joined as text and made a path once: appending piece by piece parses the path again at
  // each piece, and this runs for every game file.
  std::string out = install_root.native();
  out.reserve(out.size() + 1 + destination.size());
  size_t start = 0;
  while (start <= destination.size()) {
    size_t end = destination.find('/', start);
    if (end == std::string_view::npos) end = destination.size();
    if (end > start) {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(destination.substr(start, end - start));
    }
    start = end + 1;
  }
  return fs::path(std::move(out));
}

Status check_destination(std::string_view destination) {
  auto refuse = [&](std::string_view why) {
    return common::failf("destination path {:?} refused: {}", std::string(destination), why);
  };
  if (destination.empty()) return refuse("it is empty");
  if (destination.front() == '/') return refuse("it is absolute");
  if (destination.find('\0') != std::string_view::npos) return refuse("it holds a NUL character");
  if (destination.find('\\') != std::string_view::npos) return refuse("it holds a backslash");
  size_t start = 0;
  while (true) {
    size_t end = destination.find('/', start);
    std::string_view piece = destination.substr(start,
                                                end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty()) return refuse("it has an empty piece");
    if (piece == "." || piece == "..") return refuse("it has a \".\" or \"..\" piece");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (is_launcher_name(destination)) return refuse("it names a file the launcher keeps in the install root");
  return {};
}

Result<fs::path> resolve_parent_within(const fs::path& install_root, std::string_view destination, bool create) {
  ParentFolders folders(install_root, create);
  TRY(ParentFolders::Place place, folders.resolve(destination));
  return std::move(place.file);
}

// One folder's outcome, shared by every destination in it.
struct ParentFolders::Folder {
  std::once_flag inspected;
  std::optional<Error> error;  // a failure that does not name the destination
  std::string refusal;         // "destination {} refused: {refusal}" when not empty
  bool missing = false;        // a piece does not exist (and was not to be made)
  bool through_link = false;
  bool fresh = false;
  fs::path real;  // where the folder really is, below the real root
  dev_t device = 0;
};

ParentFolders::ParentFolders(fs::path install_root, bool create) : root_(std::move(install_root)), create_(create) {}
ParentFolders::~ParentFolders() = default;

Result<ParentFolders::Place> ParentFolders::resolve(std::string_view destination) {
  TRY_STATUS(check_destination(destination));
  Place place{destination_abs(root_, destination)};
  const fs::path rel = place.file.lexically_relative(root_);
  std::unique_lock lock(mu_);
  if (!root_done_) {
    root_done_ = true;
    std::error_code ec;
    if (create_) fs::create_directories(root_, ec);
    if (ec) {
      root_error_ = Error::from(ec).context(fmt::format("mkdir {}", root_.string()));
    } else {
      root_real_ = fs::canonical(root_, ec);
      if (ec && !create_ && ec == std::errc::no_such_file_or_directory) {
        root_missing_ = true;  // nothing installed
      } else if (ec) {
        root_error_ = Error::from(ec).context(fmt::format("resolving install root {}", root_.string()));
      } else {
        struct stat st;
        if (::stat(root_real_.c_str(), &st) == 0) root_device_ = st.st_dev;
      }
    }
  }
  if (root_error_) return common::fail(*root_error_);
  if (root_missing_) return place;
  auto [it, new_folder] = folders_.try_emplace(rel.parent_path().native());
  if (new_folder) it->second = std::make_unique<Folder>();
  Folder& f = *it->second;
  lock.unlock();

  std::call_once(f.inspected, [&] { inspect(f, rel.parent_path(), place.file); });
  if (f.error) return common::fail(*f.error);
  if (!f.refusal.empty()) return common::failf("destination {} refused: {}", std::string(destination), f.refusal);
  if (f.missing) return place;
  // Through a link, the file could really stand at one of the launcher's own places.
  if (f.through_link && is_launcher_name((f.real / rel.filename()).lexically_relative(root_real_).generic_string()))
    return common::failf(
        "destination {} refused: through a link it names a file the launcher keeps in the install root",
        std::string(destination));
  place.fresh = f.fresh;
  place.device = f.device;
  return place;
}

void ParentFolders::inspect(Folder& f, const fs::path& rel_folder, const fs::path& file) const {
  f.real = root_real_;
  f.device = root_device_;

  // Every piece of the folder is looked at without trusting links.
  fs::path cur = root_;
  for (const fs::path& piece : rel_folder) {
    cur /= piece;
    struct stat st;
    f.fresh = false;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        f.error = common::last_os_error().context(fmt::format("inspecting {}", cur.string()));
        return;
      }
      if (!create_) {  // the file cannot exist either
        f.missing = true;
        return;
      }
      if (::mkdir(cur.c_str(), 0777) == 0) {
        f.fresh = true;
      } else if (errno != EEXIST) {
        f.error = common::last_os_error().context(fmt::format("mkdir {}", file.parent_path().string()));
        return;
      }
      if (::lstat(cur.c_str(), &st) != 0) {
        f.error = common::last_os_error().context(fmt::format("inspecting {}", cur.string()));
        return;
      }
    }
    if (S_ISDIR(st.st_mode)) {
      f.real /= piece;
      f.device = st.st_dev;
    } else if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      fs::path target = fs::canonical(cur, ec);
      struct stat target_st;
      if (ec || !is_within(target, root_real_) || ::stat(target.c_str(), &target_st) != 0 ||
          !S_ISDIR(target_st.st_mode)) {
        f.refusal = fmt::format("{} is a link that does not lead to a folder inside the install root", cur.string());
        return;
      }
      f.real = std::move(target);
      f.device = target_st.st_dev;
      f.through_link = true;
    } else {
      f.refusal = fmt::format("{} is not a folder", cur.string());
      return;
    }
  }
}

namespace {

// `dir` made when missing (its parent must exist), then refused unless it is a real folder.
Status ensure_real_folder(const fs::path& dir, std::string_view what) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return common::fail(common::last_os_error().context(fmt::format("inspecting {}", dir.string())));
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return common::fail(common::last_os_error().context(fmt::format("mkdir {}", dir.string())));
    if (::lstat(dir.c_str(), &st) != 0)
      return common::fail(common::last_os_error().context(fmt::format("inspecting {}", dir.string())));
  }
  if (S_ISLNK(st.st_mode)) return common::failf("{} {} refused: it is a link", what, dir.string());
  if (!S_ISDIR(st.st_mode)) return common::failf("{} {} refused: it is not a folder", what, dir.string());
  return {};
}

}  // namespace

Status ensure_store_folder(const fs::path& install_root) {
  std::error_code ec;
  fs::create_directories(install_root, ec);
  if (ec) return common::fail(Error::from(ec).context(fmt::format("mkdir {}", install_root.string())));
  return ensure_real_folder(install_root / kCasDir, "store folder");
}

Status ensure_object_folder(const fs::path& install_root, const manifest::ContentHash& hash) {
  TRY_STATUS(ensure_store_folder(install_root));
  return ensure_real_folder(cas_object_path(install_root, hash).parent_path(), "store folder");
}

}  // namespace game::paths
