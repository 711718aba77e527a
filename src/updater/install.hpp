// Installing a release over the application folder: everything happens in a staging folder
// beside the installed one (".<name>.update"), so a failure at any step leaves the installed
// folder untouched and a stopped process leaves only the staging folder, which the next
// install clears:
//   1. the folder must be the launcher's own: it holds the list of the installed release's
//      files (see release_files.hpp), else nothing is done;
//   2. the version the feed announces must be the one the signature's trusted comment names;
//   3. the archive is downloaded (by the client: https, or http on loopback, redirects
//      included) into the staging folder, with progress, within a size cap;
//   4. its minisign signature is checked on the downloaded bytes, before anything is unpacked;
//   5. it is unpacked there (see unpack.hpp); its one folder must bear the installed folder's
//      name, hold a list naming exactly what it carries, and hold the program;
//   6. every entry of the installed folder that is not the installed release's is hard-linked
//      into the unpacked folder at the same place;
//   7. the unpacked application folder and the installed one trade places in one atomic
//      exchange (renameat2 RENAME_EXCHANGE; two renames where the file system has no exchange);
//   8. the staging folder, now holding the previous release, is removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "updater/unpack.hpp"

namespace updater::install {

namespace fs = std::filesystem;

struct Limits {
  uint64_t max_archive = 1ull << 30;
  UnpackLimits unpack;
};

// ".<name>.update" beside the application folder.
fs::path staging_dir_for(const fs::path& app_dir);

// Brings the release's archive into `file` (created, must not exist), at most `max_bytes`,
// and answers it opened for reading: the client's download (client.hpp).
using Fetch = std::function<common::Result<common::Fd>(const fs::path& file, uint64_t max_bytes)>;

// Puts the folder `staged` where `app_dir` is and `app_dir`'s folder where `staged` was.
common::Status swap_into_place(const fs::path& staged, const fs::path& app_dir);

// The whole road above for `release` over `app_dir`, its archive brought by `fetch`.
// `program` is the file name of the program in the folder, which the new release must carry
// too (empty: not checked).
common::Status install_release(const Release& release, const minisign::PublicKey& key, const fs::path& app_dir,
                               const Fetch& fetch, const Limits& limits = {}, std::string_view program = {});

}  // namespace updater::install
