/*
 * Turns a channel into its install root, and destination texts into paths and open folders below
 * that root. A text first passes `check_destination`, `destination_abs` then joins it to the root,
 * and `ParentFolders` opens the folder meant to hold the file, walking down from one descriptor of
 * the root. The first destination seen in a folder settles an outcome that later ones share,
 * though they open the folder again. `mu_` guards the opening of the root and the map of folders,
 * not the work on a folder. The functions at the end make the folders of the object store.
 */
#include "game/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/beneath.hpp"
#include "common/text.hpp"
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
  // The root "/" already ends in the separator, so the test below would look for a second one: for
  // "/usr" it would find 'u' at index 1 and answer false.
  if (r == "/") return !i.empty() && i[0] == '/';
  // The character after the prefix must be a separator: "/a/bc" starts with "/a/b" but has 'c'
  // there, so it is not within it.
  return i.size() > r.size() && i.compare(0, r.size(), r) == 0 && i[r.size()] == '/';
}

namespace {

constexpr std::string_view kLauncherPlaces[] = {kCasDir,      kInstalledManifest, kInstalledManifestTemp,
                                                kFileIndex,   kFileIndexTemp,     kConfigCustomTemp,
                                                kPendingList, kPendingListTemp,   kRootMarker,
                                                kLockFile};

}  // namespace

bool is_launcher_name(std::string_view rel) {
  // The place itself or anything below it (a folder there would block the file as well).
  for (std::string_view place : kLauncherPlaces)
    if (rel.starts_with(place) && (rel.size() == place.size() || rel[place.size()] == '/')) return true;
  // The endings count in any piece, not just the last, so a file inside a folder named like a
  // staging folder is caught too.
  for (std::string_view piece : common::text::split(rel, '/'))
    if (piece.ends_with(kTempSuffix) || piece.ends_with(kStagingSuffix)) return true;
  return false;
}

// Compares with the last piece of each deeper place: "config-custom.xml.tmp" matches,
// "custom.xml.tmp" does not, because the character before it is '-' and not '/'. The strict size
// test comes first since the index would wrap below zero for a piece as long as the place.
bool is_launcher_piece(std::string_view piece) {
  if (is_launcher_name(piece)) return true;
  for (std::string_view place : kLauncherPlaces)
    if (place.size() > piece.size() && place.ends_with(piece) && place[place.size() - piece.size() - 1] == '/')
      return true;
  return false;
}

bool is_launcher_config(std::string_view destination) {
  return common::text::iequals_ascii(destination, kConfigCustom);
}

Result<fs::path> install_root_for(Channel channel) {
  const char* var = channel == Channel::Beta ? "BRIVANE_GAME_BETA_INSTALL_DIR" : "BRIVANE_GAME_INSTALL_DIR";
  // An override is taken as it stands, and HOME is then not looked at, so a missing HOME is no
  // error here.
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
  // Room for the root, one joining slash and the whole destination, so the appends below need no
  // further allocation.
  out.reserve(out.size() + 1 + destination.size());
  for (std::string_view piece : common::text::split(destination, '/', common::text::Empty::Skip)) {
    // No slash is added after a root that ends in one, or at the start when the root is empty:
    // "/g/" with "a//b" gives "/g/a/b", and an empty root gives the relative "a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(piece);
  }
  return fs::path(std::move(out));
}

Status check_destination(std::string_view destination) {
  auto refuse = [&](std::string_view why) {
    return common::failf("destination path {:?} refused: {}", std::string(destination), why);
  };
  // Must stay ahead of the next test, since `front()` on an empty view is undefined.
  if (destination.empty()) return refuse("it is empty");
  if (destination.front() == '/') return refuse("it is absolute");
  if (destination.find('\0') != std::string_view::npos) return refuse("it holds a NUL character");
  if (destination.find('\\') != std::string_view::npos) return refuse("it holds a backslash");
  for (std::string_view piece : common::text::split(destination, '/')) {
    if (piece.empty()) return refuse("it has an empty piece");
    if (piece == "." || piece == "..") return refuse("it has a \".\" or \"..\" piece");
  }
  // Comes after the loop because `is_launcher_name` expects a text free of empty, "." and ".."
  // pieces; "./_cas/x" would not match it.
  if (is_launcher_name(destination)) return refuse("it names a file the launcher keeps in the install root");
  return {};
}

// Uses a set of folders for this one call and keeps just the path: the folder's descriptor closes
// with `place`. With `create` false, a missing root or folder is still a success, and the path is
// returned.
Result<fs::path> resolve_parent_within(const fs::path& install_root, std::string_view destination, bool create) {
  ParentFolders folders(install_root, create);
  TRY(ParentFolders::Place place, folders.resolve_afresh(destination));
  return std::move(place.file);
}

// One folder's first outcome, shared by every destination in it.
struct ParentFolders::Folder {
  // Runs the first opening once; the fields below are written during it and read by other threads
  // only after it has finished, so they need no lock of their own.
  std::once_flag opened;
  std::optional<Error> error;  // a failure that does not name the destination
  std::string refusal;         // "destination {} refused: {refusal}" when not empty
  bool missing = false;        // a piece does not exist (and was not to be made)
  bool fresh = false;
  dev_t device = 0;
};

ParentFolders::ParentFolders(fs::path install_root, bool create) : root_(std::move(install_root)), create_(create) {}
// Defined here, where `Folder` is complete, because destroying the map's `unique_ptr<Folder>`
// needs the full type.
ParentFolders::~ParentFolders() = default;

// Tries the root once and keeps the outcome, failure included, for the life of the set. Success
// does not mean that `root_fd_` is open: callers must test `root_missing_` next. It takes `mu_`,
// which is not recursive, so it must not be called with that lock held.
Status ParentFolders::open_root() {
  std::lock_guard lock(mu_);
  if (!root_done_) {
    root_done_ = true;
    std::error_code ec;
    if (create_) fs::create_directories(root_, ec);
    if (ec) {
      root_error_ = Error::from(ec).context(fmt::format("mkdir {}", root_.string()));
    } else if (auto fd = common::open_root(root_.string())) {
      // A root that does not exist is an error only when it was to be created; otherwise it is
      // recorded as missing and callers can answer with an empty place.
      root_fd_ = std::move(*fd);
    } else if (struct stat st; !create_ && ::stat(root_.c_str(), &st) != 0 && errno == ENOENT) {
      root_missing_ = true;  // nothing installed
    } else {
      root_error_ = std::move(fd.error()).context(fmt::format("resolving install root {}", root_.string()));
    }
  }
  if (root_error_) return common::fail(*root_error_);
  return {};
}

Result<ParentFolders::Place> ParentFolders::resolve(std::string_view destination) {
  TRY_STATUS(check_destination(destination));
  Place place{destination_abs(root_, destination)};
  TRY_STATUS(open_root());
  if (root_missing_) return place;
  const size_t slash = destination.rfind('/');
  // "a/b/c.txt" has its last slash at 3 and gives "a/b"; "c.txt" has none and gives the empty
  // text, which stands for the root itself.
  const std::string_view rel_folder = destination.substr(0, slash == std::string_view::npos ? 0 : slash);

  // The lock covers the map alone. `f` stays valid after it is released because entries are never
  // erased and each `Folder` has its own allocation, so threads can open different folders at the
  // same time.
  std::unique_lock lock(mu_);
  auto [it, new_folder] = folders_.try_emplace(std::string(rel_folder));
  if (new_folder) it->second = std::make_unique<Folder>();
  Folder& f = *it->second;
  lock.unlock();

  // The first destination of a folder makes it and records what it found; the others open it
  // again (one system call), so that each answer is the folder as it stands now.
  std::optional<Result<common::Fd>> first;
  // Threads that meet here on the same folder wait for the one that opens it. Only that one gets
  // `first` filled; the others find it empty and open the folder themselves below.
  std::call_once(f.opened, [&] { first = open(rel_folder, destination, &f); });
  if (f.error) return common::fail(*f.error);
  // The refusal is stored without the destination so that each caller's error names its own file.
  if (!f.refusal.empty()) return common::failf("destination {} refused: {}", std::string(destination), f.refusal);
  if (f.missing) return place;
  // Passes no `Folder`: the recorded outcome is being read by other threads by now and must not be
  // written again.
  if (!first) first = open(rel_folder, destination, nullptr);
  if (!*first) return common::fail(std::move(first->error()));
  place.folder = std::move(**first);
  // Taken from the record, since a second opening finds the folder existing and would report it as
  // not made.
  place.fresh = f.fresh;
  place.device = f.device;
  return place;
}

// Records into a `Folder` of its own, so the shared outcome is neither used nor replaced. `fresh`
// therefore tells whether this very call made the folder, not whether the set made it earlier.
Result<ParentFolders::Place> ParentFolders::resolve_afresh(std::string_view destination) {
  TRY_STATUS(check_destination(destination));
  Place place{destination_abs(root_, destination)};
  TRY_STATUS(open_root());
  if (root_missing_) return place;
  const size_t slash = destination.rfind('/');
  Folder f;
  TRY(place.folder, open(destination.substr(0, slash == std::string_view::npos ? 0 : slash), destination, &f));
  place.fresh = f.fresh;
  place.device = f.device;
  return place;
}

// A missing root is an error here, unlike in `resolve`, because the caller expects a folder it was
// given before. Without `create_`, a missing folder below the root still gives an empty
// descriptor.
Result<common::Fd> ParentFolders::reopen(std::string_view rel_folder, std::string_view destination) {
  TRY_STATUS(open_root());
  if (root_missing_) return common::failf("destination {} refused: the install root is gone", std::string(destination));
  return open(rel_folder, destination, nullptr);
}

Result<common::Fd> ParentFolders::open(std::string_view rel_folder, std::string_view destination, Folder* f) {
  auto opened = common::open_folder_beneath(root_fd_, rel_folder, create_);
  if (opened) {
    if (f) {
      f->fresh = opened->made;
      struct stat st;
      // When `fstat` fails the folder is still answered, with the device left at 0.
      if (::fstat(opened->fd.get(), &st) == 0) f->device = st.st_dev;
    }
    return std::move(opened->fd);
  }
  common::BeneathError& e = opened.error();
  const fs::path at = destination_abs(root_, e.at);
  std::string refusal;
  std::optional<Error> error;
  switch (e.kind) {
    using Kind = common::BeneathError::Kind;
    case Kind::Missing:
      // A success with an empty descriptor, so callers have to check it before use.
      if (!create_) {  // the file cannot exist either
        if (f) f->missing = true;
        return common::Fd();
      }
      error = Error(common::os_error(ENOENT)).context(fmt::format("mkdir {}", at.string()));
      break;
    case Kind::Link:
      refusal = fmt::format("{} is a link (game files are written only through real folders)", at.string());
      break;
    case Kind::NotFolder: refusal = fmt::format("{} is not a folder", at.string()); break;
    case Kind::System:
      error = std::move(e.error).context(e.making ? fmt::format("mkdir {}", destination_abs(root_, rel_folder).string())
                                                  : fmt::format("inspecting {}", at.string()));
      break;
  }
  // Copies are recorded before `error` is moved out below. Either the error or the refusal is set,
  // and `resolve` tests them in that order.
  if (f) {
    f->refusal = refusal;
    f->error = error;
  }
  if (error) return common::fail(std::move(*error));
  return common::failf("destination {} refused: {}", std::string(destination), refusal);
}

namespace {

// `dir` made when missing (its parent must exist), then refused unless it is a real folder.
Status ensure_real_folder(const fs::path& dir, std::string_view what) {
  // `lstat` looks at the entry itself, so a link to a folder shows as a link and is refused rather
  // than followed.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return common::fail(common::last_os_error().context(fmt::format("inspecting {}", dir.string())));
    // EEXIST is let through because another process may have made the entry since the first look;
    // the second `lstat` then judges whatever is there.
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
  // Makes the root with its parents first, as the helper below creates one level only.
  fs::create_directories(install_root, ec);
  if (ec) return common::fail(Error::from(ec).context(fmt::format("mkdir {}", install_root.string())));
  return ensure_real_folder(install_root / kCasDir, "store folder");
}

Result<common::Fd> ensure_object_folder(const fs::path& install_root, const manifest::ContentHash& hash) {
  TRY_STATUS(ensure_store_folder(install_root));
  TRY(common::Fd root, common::open_root(install_root.string()));
  // An empty root gives the object's path relative to the install root, starting at "_cas", which
  // is the form the walk from `root` takes; `parent_path` then drops the object's own name.
  const fs::path rel = cas_object_path(fs::path(), hash).parent_path();
  auto folder = common::open_folder_beneath(root, rel.native(), /*create=*/true);
  if (folder) return std::move(folder->fd);
  const common::BeneathError& e = folder.error();
  const fs::path at = install_root / e.at;
  switch (e.kind) {
    case common::BeneathError::Kind::Link: return common::failf("store folder {} refused: it is a link", at.string());
    case common::BeneathError::Kind::NotFolder:
      return common::failf("store folder {} refused: it is not a folder", at.string());
    case common::BeneathError::Kind::Missing:
      return common::fail(Error(common::os_error(ENOENT)).context(fmt::format("mkdir {}", at.string())));
    case common::BeneathError::Kind::System: break;
  }
  return common::fail(Error(e.error).context((e.making ? "mkdir " : "inspecting ") + at.string()));
}

}  // namespace game::paths
