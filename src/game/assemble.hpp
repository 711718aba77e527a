// Turning store objects into game files: every destination of one platform is rebuilt from its
// chunks or cut out of its bundle into a hidden temporary file beside it, flushed, hashed again
// from disk, and only then renamed over the old file. Damaged store objects are deleted so the
// next install run downloads them again. Blocking file work: the calling thread waits while a
// bounded set of worker threads builds independent destinations at the same time; the results
// (files, modes, purges, failure list and its order) are those of building them one by one in
// manifest order. No state but the temporary-name counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace game::assemble {

namespace fs = std::filesystem;

// Counter in the temporary file names ".{name}.{pid}.{seq}.brivane-tmp".
extern std::atomic<uint64_t> SCRATCH_SEQ;

// Assembles every destination of `platform`, as if in manifest order. A failed destination does not
// stop the others; with failures the error is "{n} file(s) could not be materialized: {list}"
// ("path: error chain" joined by "; ", the first 20 then "; and {k} more"). Files already in
// place are not rewritten. Destinations ending in ".tar" are unpacked beside themselves.
// Refused destinations (see game::paths::check_destination, or a folder reached through a link
// that leads out of the install root) fail without anything being written.
common::Status assemble_all(const fs::path& install_root, const manifest::Manifest& m, manifest::Platform platform);

// Unpacks an archive with /usr/bin/tar into the hidden staging folder ".{name}.brivane-untar"
// beside it, refuses links that leave the staging folder (or are absolute), devices, fifos and
// sockets, then moves every top-level entry next to the archive, replacing what is there.
common::Status unpack_archive(const fs::path& archive);

// Deletes the store objects whose contents no longer hash to their name (or cannot be read),
// logging each; answers the hashes deleted. Never touches a file for a text that is not a
// valid content hash.
std::vector<std::string> purge_corrupt_objects(const fs::path& install_root, const std::vector<std::string>& hashes);

}  // namespace game::assemble
