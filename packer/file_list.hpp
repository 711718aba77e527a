// The run's files, held compactly while they are packed. A collected file keeps its path and
// its text below its root as two strings of their own, some 220 bytes with their heap blocks;
// here the path is packed with the others in shared blocks and the text below the root is the
// path's end (kept apart only when the walk had to change the name), some 120 bytes a file.
#pragma once

#include <cstdint>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "inputs.hpp"
#include "manifest/text.hpp"

namespace trovel::store {

class FileList {
 public:
  // Takes the files over, letting each one's strings go as it is copied in.
  explicit FileList(std::vector<inputs::SourceFile>&& files);

  size_t size() const { return entries_.size(); }

  // File `i` as it was collected (its texts copied).
  inputs::SourceFile operator[](size_t i) const;
  // Its path, followed by a NUL byte.
  const char* path(size_t i) const { return entries_[i].path.c_str(); }
  std::string_view rel(size_t i) const;
  uint8_t layer(size_t i) const { return entries_[i].layer; }
  std::vector<manifest::Destination> destinations(size_t i) const;

  // File `i` is no longer needed: its texts go (once every file of their block is let go).
  void drop(size_t i) { entries_[i] = Entry{}; }

 private:
  struct Entry {
    manifest::Text path;
    manifest::Text rel;  // none when it is the end of `path`
    uint32_t rel_size = 0;
    uint8_t layer = inputs::kShared;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  std::vector<Entry> entries_;
};

}  // namespace trovel::store
