/*
 * Packs the paths of the collected files into shared text blocks, and rebuilds the text below the
 * root, whole records and destinations from them when asked.
 */
#include "file_list.hpp"

#include <limits>

#include "common/heap.hpp"

namespace trovel::store {

FileList::FileList(std::vector<inputs::SourceFile>&& files) {
  entries_.reserve(files.size());
  manifest::TextBlocks blocks;
  for (inputs::SourceFile& f : files) {
    const inputs::SourceFile file = std::move(f);  // its strings go at the end of the turn
    const std::string_view path = file.path.native();
    Entry& e = entries_.emplace_back();
    e.path = blocks.add(path);
    // For "/src/a/b.txt" with rel "a/b.txt" only the length 7 is kept. A rel too long for 32 bits
    // is stored whole, because rel_size would be cut.
    if (!path.ends_with(file.rel) || file.rel.size() > std::numeric_limits<uint32_t>::max())
      e.rel = blocks.add(file.rel);
    e.rel_size = static_cast<uint32_t>(file.rel.size());
    e.layer = file.layer;
    e.dev = file.dev;
    e.ino = file.ino;
  }
  common::release(files);
}

std::string_view FileList::rel(size_t i) const {
  const Entry& e = entries_[i];
  // An empty stored rel with a nonzero length stands for the path's tail. A dropped entry has
  // length 0 and gives an empty text.
  if (!e.rel.empty() || e.rel_size == 0) return e.rel.view();
  const std::string_view path = e.path.view();
  return path.substr(path.size() - e.rel_size);
}

inputs::SourceFile FileList::operator[](size_t i) const {
  const Entry& e = entries_[i];
  return {std::string(e.path.view()), std::string(rel(i)), e.layer, e.dev, e.ino};
}

std::vector<manifest::Destination> FileList::destinations(size_t i) const {
  return inputs::destinations({{}, std::string(rel(i)), entries_[i].layer});
}

}  // namespace trovel::store
