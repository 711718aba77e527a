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
  for (std::string_view place :
       {kCasDir, kInstalledManifest, kInstalledManifestTemp, kConfigCustomTemp, kPendingList, kPendingListTemp,
        kRootMarker, kLockFile})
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
  fs::path out = install_root;
  size_t start = 0;
  while (start <= destination.size()) {
    size_t end = destination.find('/', start);
    if (end == std::string_view::npos) end = destination.size();
    if (end > start) out /= std::string(destination.substr(start, end - start));
    start = end + 1;
  }
  return out;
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
    std::string_view piece =
        destination.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty()) return refuse("it has an empty piece");
    if (piece == "." || piece == "..") return refuse("it has a \".\" or \"..\" piece");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (is_launcher_name(destination)) return refuse("it names a file the launcher keeps in the install root");
  return {};
}

Result<fs::path> resolve_parent_within(const fs::path& install_root, std::string_view destination, bool create) {
  TRY_STATUS(check_destination(destination));
  fs::path file = destination_abs(install_root, destination);
  std::error_code ec;
  if (create) {
    fs::create_directories(install_root, ec);
    if (ec) return common::fail(Error::from(ec).context(fmt::format("mkdir {}", install_root.string())));
  }
  fs::path root_real = fs::canonical(install_root, ec);
  if (ec) {
    if (!create && ec == std::errc::no_such_file_or_directory) return file;  // nothing installed
    return common::fail(Error::from(ec).context(fmt::format("resolving install root {}", install_root.string())));
  }

  fs::path cur = install_root;
  // Where the folder really is, below the real root; differs from `cur` only past a link.
  fs::path real = root_real;
  bool through_link = false;
  // Every piece but the last (the file itself) is a folder below the root.
  fs::path rel = file.lexically_relative(install_root);
  std::vector<fs::path> pieces(rel.begin(), rel.end());
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    cur /= pieces[i];
    auto st = fs::symlink_status(cur, ec);
    if (ec && st.type() != fs::file_type::not_found)
      return common::fail(Error::from(ec).context(fmt::format("inspecting {}", cur.string())));
    if (st.type() == fs::file_type::not_found) {
      if (!create) return file;  // the file cannot exist either
      if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
        return common::fail(
            Error(common::os_error(errno)).context(fmt::format("mkdir {}", file.parent_path().string())));
      st = fs::symlink_status(cur, ec);
    }
    if (st.type() == fs::file_type::directory) {
      real /= pieces[i];
    } else if (st.type() == fs::file_type::symlink) {
      fs::path target = fs::canonical(cur, ec);
      if (ec || !is_within(target, root_real) || !fs::is_directory(target))
        return common::failf(
            "destination {} refused: {} is a link that does not lead to a folder inside the install root",
            std::string(destination), cur.string());
      real = std::move(target);
      through_link = true;
    } else {
      return common::failf("destination {} refused: {} is not a folder", std::string(destination), cur.string());
    }
  }
  // Through a link, the file could really stand at one of the launcher's own places.
  if (through_link && is_launcher_name((real / pieces.back()).lexically_relative(root_real).generic_string()))
    return common::failf("destination {} refused: through a link it names a file the launcher keeps in the install root",
                         std::string(destination));
  return file;
}

namespace {

// `dir` made when missing (its parent must exist), then refused unless it is a real folder.
Status ensure_real_folder(const fs::path& dir, std::string_view what) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return common::fail(Error(common::os_error(errno)).context(fmt::format("inspecting {}", dir.string())));
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
      return common::fail(Error(common::os_error(errno)).context(fmt::format("mkdir {}", dir.string())));
    if (::lstat(dir.c_str(), &st) != 0)
      return common::fail(Error(common::os_error(errno)).context(fmt::format("inspecting {}", dir.string())));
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
