// Small file-system questions and removals that never follow a link.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common {

// Whether anything (a link included, whatever it points to) stands at `path`.
bool exists_nofollow(const std::filesystem::path& path);

// The names of every entry of a folder, in the order the system lists them; none when it cannot
// be listed (a caller that must know why opens it itself).
std::vector<std::string> names_in(const std::filesystem::path& dir);

struct RemoveTreeOptions {
  // Gives every folder its owner's read, write and search bits before it is listed, so that a
  // tree unpacked with folders of mode 000 or 0555 can still be emptied.
  bool open_folders = false;
};

// Removes `path` and everything below it. A link is removed as itself and never followed, so
// nothing outside the tree is touched; what is already gone counts as removed. Stops at the
// first entry that cannot be removed, with the error "rm ENTRY" caused by the system's text.
// Every folder below `path` is opened from the one above it without following a link, so
// another process swapping a folder for a link meanwhile cannot lead the removal outside.
Status remove_tree(const std::filesystem::path& path, RemoveTreeOptions options = {});

// The same for the "/"-separated `rel` below the open folder `root`, reached as
// common/beneath.hpp reaches it: nothing there (a missing folder on the way) counts as removed; a
// link or a file on the way is "rm {shown}: {piece} is a link" (or "is not a folder").
Status remove_tree_beneath(const Fd& root, std::string_view rel, const std::filesystem::path& shown,
                           RemoveTreeOptions options = {});

}  // namespace common
