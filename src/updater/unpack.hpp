// Unpacking an update archive (a gzip-compressed tar) into an empty folder, with libarchive's
// secure-extraction flags and our own checks on every entry:
// - names are relative, with no "." or ".." part and no NUL; absolute names are refused;
// - every entry lies inside one top folder (the application folder);
// - only folders, regular files, symbolic links and hard links; devices, FIFOs and sockets
//   are refused;
// - a symbolic link's target must stay inside the application folder, judged from where the
//   link stands (relative, its ".." parts only at its start and no more of them than the link
//   is deep inside that folder); a hard link must name another entry of that folder;
// - nothing is written through a link already on disk (libarchive refuses it);
// - modes are masked: folders 0755, files 0755 when any execute bit is set and 0644 otherwise;
//   no set-id or sticky bit, no owner, no extended attributes;
// - the unpacked total and the entry count are capped.
// A refused entry ends the unpacking with an error naming it; the caller removes the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace updater {

struct UnpackLimits {
  uint64_t max_bytes = 4ull << 30;  // file content, all entries together
  uint64_t max_entries = 200'000;
};

// Unpacks the archive read from `archive` (from its start) into `dest`, an existing empty
// folder given by its canonical path. Answers the application folder's name.
common::Result<std::string> unpack_archive(const common::Fd& archive, const std::filesystem::path& dest,
                                           UnpackLimits limits = {});

// The checks on one archive name and on a symbolic link's target (the link's own name
// included, top folder first); they answer why the entry is refused. Exposed for tests.
std::optional<std::string> refuse_entry_name(std::string_view name);
std::optional<std::string> refuse_symlink_target(std::string_view entry_name, std::string_view target);

}  // namespace updater
