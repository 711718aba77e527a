// Writes objects from several threads: each object of this run is written by one thread only
// (the temporary name is per object), and object folders are created once. Objects are named
// as soon as they are written and flushed all at once at the end: a run killed before that
// may leave objects whose bytes never reached the disk, which the next run finds damaged
// (every object it did not write is read back) and writes again; no manifest names them.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "manifest/manifest.hpp"

namespace trovel::store {

namespace fs = std::filesystem;
using manifest::ContentHash;

class Writer {
 public:
  Writer(fs::path root, const std::optional<fs::path>& upstream) : root_(std::move(root)), upstream_(upstream) {}

  // Puts one object (the concatenation of `pieces`) into the store, unless a sound copy of it
  // is in the upstream store or at its path already. What lies at its path otherwise is
  // replaced; a damaged upstream copy is refused, since the launcher would fetch that one.
  common::Status write(const ContentHash& hash, std::span<const std::string_view> pieces);

  // The first half of write(): the object's bytes in its temporary, not yet flushed, so that
  // the caller may let the pieces go before the flush; none when the object is not wanted.
  common::Result<std::optional<common::AtomicFile>> begin(const ContentHash& hash,
                                                          std::span<const std::string_view> pieces);

  // The second half: the object's name (the bytes reach the disk with finish()).
  common::Status commit(common::AtomicFile file);

  // A temporary in the store's root for an object whose name is known only once all its
  // bytes are written (see publish): "bundle-{process id}-{slot}.tmp", so that runs on one
  // store keep apart; one writer per slot at a time.
  common::Result<common::AtomicFile> temporary(unsigned slot);

  // Claims an object of `size` bytes for this thread: false when a sound copy is upstream or
  // in the store already, or it was claimed before in this run. A claimed object is then
  // written through publish_claimed().
  common::Result<bool> claim(const ContentHash& hash, uint64_t size) { return wanted(hash, size); }
  // publish() of an object this thread has claimed.
  common::Status publish_claimed(const ContentHash& hash, common::AtomicFile file);

  // Whether a sound copy of the object is in the store or upstream, so that a hash-cache entry
  // naming it may stand for its file.
  bool present(const ContentHash& hash, uint64_t size);

  // Flushes the store's file system once, so that every object written and named reaches the
  // disk before a manifest names it. Folders made only to hold temporaries go again when no
  // object was published.
  common::Status finish();

 private:
  // Claims the object for this thread; false when a sound copy is upstream or present already.
  common::Result<bool> wanted(const ContentHash& hash, uint64_t size);
  // Whether the object's copy upstream is sound; an error when it is there but damaged.
  common::Result<bool> sound_upstream(const ContentHash& hash, uint64_t size);

  // Renames a written temporary to the object's path.
  common::Status name(common::AtomicFile file, const fs::path& path);

  common::Status make_root();

  // Removes the temporaries of runs that were killed: those named after a process that is
  // gone. Once per run, when its first temporary is made.
  void sweep_dead_runs();

  common::Status make_folder(const fs::path& folder);

  fs::path root_;
  const std::optional<fs::path>& upstream_;
  std::mutex mutex_;
  std::unordered_set<ContentHash> claimed_;
  std::unordered_set<ContentHash> sound_;  // found sound by present()
  std::set<std::string> folders_;
  bool published_ = false;
  std::vector<fs::path> made_for_temporaries_;
};

}  // namespace trovel::store
