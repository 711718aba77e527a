// Building one destination of an assembly: its file is rebuilt from its chunks or cut out of
// its bundle into a hidden temporary file beside it, flushed, hashed again from disk, given its
// mode and only then renamed over the old file; an archive is then unpacked beside itself.
//
// One builder serves both ways assembly works through destinations, each through its own call:
//   - one by one in manifest order (`build_in_order`): a failure is reported with its
//     message, and store objects found damaged are purged so the next install run downloads
//     them again;
//   - beside other destinations (`build_beside`): nothing may change the store while
//     destinations are built at the same time, since a purge made for one changes what a later
//     one finds. So a destination is published only when its outcome cannot depend on the
//     others: it was already in place, or it was built from store objects no purge could delete
//     (each shared chunk hashes to its name, the whole bundle hashes to its name), and every step
//     succeeded. Any other outcome is a failure that only means "build it again one by one";
//     its temporary file is gone and the store untouched, so the one-by-one run finds the store
//     exactly as a run in manifest order would have left it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "game/paths.hpp"
#include "manifest/manifest.hpp"

namespace game::assemble {

namespace fs = std::filesystem;
using manifest::ContentHash;

// The bundles of a manifest by hash.
using BundleIndex = std::unordered_map<ContentHash, const manifest::Bundle*>;
// Store objects that a purge started by another blob could reach.
using SharedObjects = std::unordered_set<ContentHash>;

// A bundle's store object, opened once for the destinations cut out of it; each member is
// hashed at most once, so choosing a destination's member costs no reading after the first.
class BundleSource {
 public:
  explicit BundleSource(const manifest::Bundle& bundle);

  // One more destination will use it (a source shared by a step of destinations).
  void add_user() { users_.fetch_add(1, std::memory_order_relaxed); }
  // One destination is finished with it; the last one closes it.
  void release();

  // Opens the object on first use. Errors: "open bundle {path}" over the system's text.
  common::Status open(const fs::path& install_root);
  // True when the whole object hashes to its name, so no purge could delete it (hashed once).
  bool sound();
  // The member `blob` is cut from: among the members of the blob's size, the one named like the
  // destination when its bytes hash to the blob's hash, else the first whose bytes do. Errors
  // name the bundle, the sizes and the destination.
  common::Result<const manifest::BundleMember*> choose(const manifest::Blob& blob, const manifest::Destination& dest);
  // The member choose() answers when its bytes hash to the blob's hash, if it can be told
  // without hashing the members (the written file's own hash then tells whether they do): the
  // only member of the blob's size, else the first of that size whose name ends the
  // destination's path (a member is named by its path below its source folder, a destination
  // by its path below the game's). None when no member is so found.
  const manifest::BundleMember* likely_member(const manifest::Blob& blob, const manifest::Destination& dest);
  // The bytes of a chosen member.
  common::Status read(const manifest::BundleMember& member, std::string& out) const;

 private:
  struct MemberHash {
    std::once_flag once;
    common::Result<ContentHash> hash = ContentHash();
  };
  common::Status check_in_bounds(const manifest::BundleMember& member) const;
  const common::Result<ContentHash>& member_hash(size_t k);
  // The indices of the members of `size`, in member order.
  std::span<const uint32_t> members_of_size(uint64_t size);

  const manifest::Bundle& bundle_;
  std::mutex mu_;
  // Set once each, under mu_; read without it by every destination after the first.
  std::atomic<bool> opened_{false};
  std::optional<common::Error> open_error_;
  common::Fd fd_;
  uint64_t size_ = 0;
  enum Soundness : uint8_t { kUnknown, kSound, kUnsound };
  std::atomic<Soundness> sound_{kUnknown};
  std::atomic<size_t> users_{0};
  std::once_flag members_made_;  // members_ is made on the first member hashed
  std::unique_ptr<MemberHash[]> members_;
  std::once_flag sizes_made_;      // by_size_ is made on the first destination
  std::vector<uint32_t> by_size_;  // member indices by size, then index
};

// A file built, read back and given its mode, but not yet in place: it is renamed over its
// destination once the file system holding it has been flushed (many files, one flush).
// A step can stage a whole release: only the number in the temporary's name is kept (the
// temporary stands beside the file, whose path the destination gives again).
struct Staged {
  static constexpr uint64_t kNothing = ~uint64_t{0};
  uint64_t temp = kNothing;    // the temporary's number; kNothing when nothing was staged
  bool folder_in_way = false;  // an empty folder stands at the file's name (removed first)
  dev_t device = 0;            // the file system holding it

  bool empty() const { return temp == kNothing; }
  // The temporary's path, beside `file`.
  fs::path temp_path(const fs::path& file) const;
};

class Builder {
 public:
  // Files of at least this many chunks and bytes are written by chunk ranges on several workers.
  static constexpr size_t kRangeMinChunks = 4;
  static constexpr uint64_t kRangeMinBytes = uint64_t{32} << 20;
  // The piece a worker copies at a time.
  static constexpr size_t kPiece = size_t{1} << 20;

  Builder(const fs::path& install_root, const BundleIndex& bundles);
  ~Builder();

  // Builds the destination as one of a run in manifest order: failures carry their full
  // message, and store objects found damaged are purged.
  common::Status build_in_order(const manifest::Blob& blob, const manifest::Destination& dest) const;

  // What a step building destinations beside one another gives each of them.
  struct Beside {
    paths::ParentFolders& folders;   // resolved once for the step's destinations
    const SharedObjects& shared;     // the objects another blob's purge could reach
    BundleSource* source = nullptr;  // the bundle source the step shares for this destination
    bool first_of_file = false;      // no destination before it in this step names the same file
    // Given when no later destination of the step names the same file: a file that must be
    // written is then left unflushed under its temporary name and described there for the
    // caller to publish; it stays empty when nothing was left to publish.
    Staged* staged = nullptr;
  };
  // Builds the destination beside the others of its step: any failure only means "build it
  // again one by one".
  common::Status build_beside(const manifest::Blob& blob, const manifest::Destination& dest, const Beside& step) const;

 private:
  const fs::path& root_;
  const BundleIndex& bundles_;
  std::unique_ptr<paths::ParentFolders> folders_;  // the install root, opened once
};

}  // namespace game::assemble
