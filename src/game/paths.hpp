// Install roots and the places of store objects and game files below a root.
//
// Nothing here touches the file system except `resolve_parent_within`, `ParentFolders` and the
// `ensure_` folders; nothing but a `ParentFolders` keeps state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "manifest/content_hash.hpp"
#include "sys/channel.hpp"

namespace game {
using Channel = sys::Channel;
}  // namespace game

namespace game::paths {

namespace fs = std::filesystem;

// The channel's install root: BRIVANE_GAME_INSTALL_DIR (Live) or BRIVANE_GAME_BETA_INSTALL_DIR
// (Beta) when set, non-empty and valid Unicode, unchanged; else
// HOME/Library/Application Support/Brivane/game (or game-beta). Fails with
// "HOME env var not set on macOS" when HOME is unset (or empty, or not Unicode).
common::Result<fs::path> install_root_for(Channel channel);

// install_root/Dofus.app/Contents/Resources.
fs::path content_root(const fs::path& install_root);

// Name of the store folder below an install root, and of the installed manifest file.
inline constexpr std::string_view kCasDir = "_cas";
inline constexpr std::string_view kInstalledManifest = "installed-manifest.json";
// The destinations an install run may have written that the installed manifest does not name
// (an interrupted run, files an update dropped), so that uninstall finds them.
inline constexpr std::string_view kPendingList = "pending-destinations.json";
inline constexpr std::string_view kPendingListTemp = "pending-destinations.json.tmp";
// Present in a root the launcher created itself: uninstall then removes the root whole.
inline constexpr std::string_view kRootMarker = ".brivane-created-root";
// Locked by the install run, verification and uninstall of any launcher process.
inline constexpr std::string_view kLockFile = ".brivane-install.lock";

// Files and folders the launcher itself writes below an install root, besides the game's.
inline constexpr std::string_view kInstalledManifestTemp = "installed-manifest.json.tmp";
// The installed manifest's game files in a compact form (game::file_index), and its temporary.
inline constexpr std::string_view kFileIndex = "installed-files.index";
inline constexpr std::string_view kFileIndexTemp = "installed-files.index.tmp";
inline constexpr std::string_view kConfigCustom = "Dofus.app/Contents/Resources/config-custom.xml";
inline constexpr std::string_view kConfigCustomTemp = "Dofus.app/Contents/Resources/config-custom.xml.tmp";
// Name endings of the assembly temporaries and the archive staging folders.
inline constexpr std::string_view kTempSuffix = ".brivane-tmp";
inline constexpr std::string_view kStagingSuffix = ".brivane-untar";

// True when the "/"-separated path `rel` (below the install root, free of empty, "." and ".."
// pieces) is a place the launcher writes for itself: anything below "_cas", the installed
// manifest, its index or their temporaries, config-custom.xml's temporary, or a name with the temporary or
// staging ending. A release may put nothing there.
bool is_launcher_name(std::string_view rel);
// True when the one piece `piece`, put below some folder of the root, could make a place the
// launcher writes for itself: a place of one piece, the last piece of a deeper place, or a name
// with the temporary or staging ending.
bool is_launcher_piece(std::string_view piece);

// True when the destination path text names config-custom.xml in the content root (ASCII case
// folded, as a case-insensitive volume sees it). The launcher writes that file itself, for
// the player's language, after every install and before every launch: a release's copy is
// neither assembled nor verified, since it would only be overwritten and then found changed.
bool is_launcher_config(std::string_view destination);

// The store file of an object: the install root's store folder "_cas" with the store layout
// (manifest::object_path).
fs::path cas_object_path(const fs::path& install_root, const manifest::ContentHash& hash);

// The game file of a destination path: the root followed by the non-empty "/"-separated pieces.
// Pure mapping; check the text with `check_destination` before writing or reading through it.
fs::path destination_abs(const fs::path& install_root, std::string_view destination);

// True when `inner` is `root` or lies below it, compared piece by piece on the texts (both
// absolute and free of "." and ".." pieces, as canonical paths are).
bool is_within(const fs::path& inner, const fs::path& root);

// Refuses a destination path text that is absolute, has an empty, "." or ".." piece, holds a NUL
// or a backslash, or names a place the launcher writes for itself (`is_launcher_name`).
common::Status check_destination(std::string_view destination);

// For a checked destination: the folder that will hold its file, created piece by piece
// (0o777 before the umask) when `create` is set. Every piece is reached from the install root
// without following a link (common/beneath.hpp): one that is a link, or not a folder, is
// refused, so nothing is ever created or written through a link.
// Returns the destination file's path (below the install root as given).
common::Result<fs::path> resolve_parent_within(const fs::path& install_root, std::string_view destination, bool create);

// The folders of many destinations, each judged as `resolve_parent_within` judges it but once
// for all the destinations it holds: the install root is opened once, each folder made once.
// Every answer carries the folder opened afresh from the root, so a folder that another process
// swapped for a link meanwhile is refused then, never written through. Safe to share between
// threads.
class ParentFolders {
 public:
  ParentFolders(fs::path install_root, bool create);
  ParentFolders(const ParentFolders&) = delete;
  ParentFolders& operator=(const ParentFolders&) = delete;
  ~ParentFolders();

  struct Place {
    fs::path file;       // the destination's file, below the install root as given
    common::Fd folder;   // the folder holding it (none when the folder does not exist)
    bool fresh = false;  // its folder was made by this set, so only its own work put files there
    dev_t device = 0;    // the file system holding the folder (0 when the folder does not exist)
  };
  // The answers and errors of `resolve_parent_within`.
  common::Result<Place> resolve(std::string_view destination);
  // The same, judged afresh rather than as the folder's first destination found it (for work
  // that may have changed the folders since: an archive unpacked, a file replacing a folder).
  common::Result<Place> resolve_afresh(std::string_view destination);
  // The folder `rel_folder` ("/"-separated, below the root) opened again, as `resolve` opens it,
  // for work on a file it answered before. Errors as `resolve`'s, for `destination`.
  common::Result<common::Fd> reopen(std::string_view rel_folder, std::string_view destination);

 private:
  struct Folder;
  common::Status open_root();
  // Opens the folder of `destination`; `f` records the first outcome for the others.
  common::Result<common::Fd> open(std::string_view rel_folder, std::string_view destination, Folder* f);

  fs::path root_;
  bool create_;
  std::mutex mu_;
  bool root_done_ = false;
  std::optional<common::Error> root_error_;
  bool root_missing_ = false;
  common::Fd root_fd_;
  std::unordered_map<std::string, std::unique_ptr<Folder>> folders_;
};

// The store folder "_cas" of an install root, made when missing; refused unless it is a real
// folder (not a link, so nothing downloaded can land outside the root).
common::Status ensure_store_folder(const fs::path& install_root);
// The same for the folder of one object below "_cas", answered open (reached from the install
// root without following links, as common/beneath.hpp reaches it): objects are created and
// renamed relative to it, so a store folder swapped for a link later is never written through.
common::Result<common::Fd> ensure_object_folder(const fs::path& install_root, const manifest::ContentHash& hash);

}  // namespace game::paths
