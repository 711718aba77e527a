// The archives of a release: destinations ending in ".tar" are unpacked beside themselves by
// /usr/bin/tar, and listed again when the game is uninstalled. Both runs get the launcher's
// environment less TAR_OPTIONS, which could add options (even a command to run) to their fixed
// argument vectors.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "common/error.hpp"

namespace game::archive {

namespace fs = std::filesystem;

// True for a destination path that names an archive: it ends in ".tar" after at least one
// more character.
bool is_archive(std::string_view path);
// The archive's path without its ".tar".
fs::path without_tar(const fs::path& archive);

// Unpacks an archive (below `install_root`) beside itself. Before anything is created its
// entries are listed and judged: refused are names that are absolute or climb with "..",
// entries at the launcher's own names, set-id modes, devices and fifos, hard links to anything
// but an earlier file, and links that leave the install root or pass through or land on the
// launcher's own places once followed, with every link of the archive and of the disk, from
// where they will stand when published. tar then unpacks the same opened file into the hidden
// staging folder ".{name}.brivane-untar" beside it, with no owner kept and every mode masked
// with 0o755 (folders keep their owner's bits, so they can always be removed); what it wrote
// must be what was listed. Then every top-level entry moves next to the archive, replacing
// what is there. A failed unpack leaves no staging folder.
common::Status unpack(const fs::path& install_root, const fs::path& archive);

// The top-level names inside an archive, as /usr/bin/tar lists them. Names that could leave
// the archive's folder are dropped. An archive that cannot be listed gives nothing.
std::set<std::string> top_names(const fs::path& archive);

}  // namespace game::archive
