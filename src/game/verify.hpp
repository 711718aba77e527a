// Hashing game files and checking an installation against its manifest. Reports mismatches as
// data; fails only when an existing file cannot be hashed. Nothing is repaired or deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace game::verify {

namespace fs = std::filesystem;

// The content hash of a file, read in pieces of 1 MiB. Errors: "opening {}" over the system
// error; a read error, or a file that is no regular file (a folder, a FIFO, a device: nothing
// that could hang the read), as the system error or "not a regular file".
common::Result<manifest::ContentHash> hash_file(const fs::path& path);

struct VerifyReport {
  std::vector<manifest::ContentHash> mismatches;  // blob hash per destination missing or different
  uint64_t checked = 0;                           // destinations looked at
};

// One game file to check: its destination path text and the hash its bytes must have.
struct FileEntry {
  manifest::ContentHash hash;
  std::string_view path;
};

// Checks every destination of `platform` but config-custom.xml, which the launcher writes
// itself (game::paths::is_launcher_config), in manifest order (verify_files over them). Files are hashed on several
// threads at once; the report (order, contents, and the error when an existing file cannot be
// hashed: the first such file in manifest order) is exactly that of a walk in order. A
// destination whose path text is refused (see game::paths::check_destination) is a mismatch and
// is never opened.
common::Result<VerifyReport> verify_install(const fs::path& install_root, const manifest::Manifest& m,
                                            manifest::Platform platform);
// The same check over a list of files.
common::Result<VerifyReport> verify_files(const fs::path& install_root, std::span<const FileEntry> files);

// Checks only the first destination of `platform` whose path text ends with `suffix`: false when
// there is none or its file does not exist, else whether its hash is the blob's.
common::Result<bool> verify_single_file(const fs::path& install_root, const manifest::Manifest& m,
                                        manifest::Platform platform, std::string_view suffix);

}  // namespace game::verify
