// Reaching folders below a root folder that another process may change while we work: every
// folder is opened relative to the root's descriptor, and no link is followed on the way
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it, else a walk of
// O_NOFOLLOW | O_DIRECTORY opens, one piece at a time). Files are then created, renamed, given
// their mode and removed relative to the folder's descriptor, so a folder swapped for a link
// after it was looked at can never lead a write outside the root: the descriptor still names
// the folder that was opened, wherever it now stands.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common {

// Why a walk below a root stopped, and where.
struct BeneathError {
  enum class Kind {
    Missing,    // a piece does not exist (and was not to be made)
    Link,       // a piece is a symbolic link
    NotFolder,  // a piece is something other than a folder
    System,     // any other failure: `error` holds the system's text
  };
  Kind kind = Kind::System;
  std::string at;       // the pieces up to the one that stopped the walk, joined by "/"
  bool making = false;  // the failure came from making the folder `at`
  Error error;
};
template <class T>
using BeneathResult = std::expected<T, BeneathError>;

struct BeneathFolder {
  Fd fd;              // opened O_PATH: for the *at calls and fstat, not for listing
  bool made = false;  // the folder itself was made by this call
};

// Opens the folder below `root` (an open folder) whose "/"-separated pieces are `rel` (empty
// pieces skipped, none of them "." or ".."; an empty text is the root itself). With `create`,
// missing pieces are made (0777 before the umask).
BeneathResult<BeneathFolder> open_folder_beneath(const Fd& root, std::string_view rel, bool create);

// Opens a folder as the root of such walks (following links in its own path: that one the
// caller chose).
Result<Fd> open_root(const std::string& path);

// Whether open_folder_beneath may use openat2; off, it always walks piece by piece (so that
// tests reach the walk on a kernel that has openat2).
void use_openat2(bool on);

}  // namespace common
