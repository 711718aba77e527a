// Source collection: walks the shared tree, the Windows overlay and the macOS overlay, and maps
// each collected file to the places the launcher installs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/text.hpp"
#include "manifest/manifest.hpp"

namespace trovel::inputs {

namespace fs = std::filesystem;

// Trees, by layer.
inline constexpr uint8_t kShared = 0;
inline constexpr uint8_t kWindowsOverlay = 1;
inline constexpr uint8_t kMacosOverlay = 2;

// File modes written into destinations.
inline constexpr uint32_t kModeRegular = 0100644;     // 33188
inline constexpr uint32_t kModeExecutable = 0100755;  // 33261

// A path kept as its text alone: an fs::path also keeps a list of its pieces, several hundred
// bytes for a path deep in a game tree, which a release of 100,000 files would hold at once.
class PathText {
 public:
  PathText() = default;
  PathText(const fs::path& p) : text_(p.native()) {}
  PathText(std::string text) : text_(std::move(text)) {}
  PathText(const char* text) : text_(text) {}
  const std::string& native() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  operator fs::path() const { return fs::path(text_); }
  friend bool operator==(const PathText& a, const fs::path& b) { return a.text_ == b.native(); }
  friend std::ostream& operator<<(std::ostream& out, const PathText& p) { return out << p.text_; }

 private:
  std::string text_;
};

struct SourceFile {
  PathText path;    // the root as given, joined with the path below it: used to read the file
  std::string rel;  // below its root, "/"-separated UTF-8 text
  uint8_t layer = kShared;
  // The file the walk saw (both 0 when the entry was not made by the walk).
  dev_t dev = 0;
  ino_t ino = 0;
};

// An entry of a tree that is neither a folder nor a regular file, and so is not packed: the
// launcher installs regular files only.
struct Skipped {
  PathText path;
  std::string_view kind;  // "a symbolic link", "a FIFO", "a socket", "a device"
};

// Opens a collected file for reading, never through a link: it must still be the regular file
// the walk saw there. Otherwise fails with "{path} changed after it was collected: ...".
common::Result<common::Fd> open_source(const SourceFile& file);

// Walks the three trees in turn and returns their files: the shared tree's, then the Windows
// overlay's, then the macOS overlay's, each group stably sorted by rel in byte order.
// Entries named ".git", ".DS_Store", "Thumbs.db" or ending in ".tmp" are skipped (a folder with
// all it holds); symbolic links below a root are neither followed nor collected.
// Errors: "IO error for operation on {path}: {system text}" with the system text as cause; a
// root that is not a folder; a name whose backslashes make an empty, "." or ".." piece.
// The entries left out for their type are added to `skipped`, when given, in the same order.
common::Result<std::vector<SourceFile>> collect(const fs::path& shared, const fs::path& windows_overlay,
                                                const fs::path& macos_overlay, std::vector<Skipped>* skipped = nullptr);

// Where the launcher installs a file: shared files on both platforms (windows "app/{rel}",
// macos "Dofus.app/Contents/Resources/{rel}"), Windows overlay files at "app/{rel}", macOS
// overlay files at "Dofus.app/{rel}". Executable on Windows when the path ends in ".exe", on
// macOS when it lies under "Dofus.app/Contents/MacOS/".
std::vector<manifest::Destination> destinations(const SourceFile& file);
// How many destinations a file of that layer has: two for a shared file, one otherwise.
inline size_t destination_count(uint8_t layer) { return layer == kShared ? 2 : 1; }

// Bytes as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD: how the packer
// shows paths, and how its hash-cache keys spell them.
inline std::string lossy_text(std::string_view bytes) {
  return common::text::lossy(bytes, common::text::Lossy::MaximalSubpart);
}

}  // namespace trovel::inputs
