// Two different contents must not be installed at one place. The places met more than once
// are found before the fold, from a sorted list of every place's hash (its platform and path)
// that is let go at once, so that no table of places is held while files are read; places
// whose hashes collide are told apart by their texts.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/error.hpp"
#include "file_list.hpp"
#include "manifest/content_hash.hpp"

namespace trovel::store {

class Overlaps {
 public:
  // Finds the places where more than one of the first `count` files go.
  void find(const FileList& files, size_t count);

  // Whether file `i`, of content `hash`, may go where earlier files went: `content_of` gives
  // an earlier file's content. Files are checked in list order. Fails with "{} and {} have
  // different contents but are both installed at {} ({platform})".
  common::Status check(const FileList& files, size_t i, const manifest::ContentHash& hash,
                       const std::function<const manifest::ContentHash&(uint32_t file)>& content_of);

  void let_go();

 private:
  // A destination of a file at a place where an earlier file goes too, in list order.
  struct Overlap {
    uint32_t file;
    uint32_t rank;     // among the file's destinations
    uint32_t earlier;  // the first file put at that place
    auto operator<=>(const Overlap&) const = default;
  };
  std::vector<Overlap> overlaps_;
  size_t next_ = 0;
};

}  // namespace trovel::store
