#include "game/assemble_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include "common/blake3.hpp"
#include "common/files.hpp"
#include "common/workers.hpp"
#include "game/archive.hpp"
#include "game/assemble.hpp"
#include "game/paths.hpp"
#include "game/verify.hpp"
#include "logging/logging.hpp"

namespace game::assemble {

using common::AtomicFile;
using common::Error;
using common::Result;
using common::Status;
using manifest::Blob;
using manifest::BundleMember;
using manifest::Destination;

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::game::assemble", "game"};

// How a temporary file's failures read; writes give the bare system error.
constexpr AtomicFile::Wording kTempWording{"create {}", "", "flushing {}", "rename {} \u2192 {}"};

// Counts the temporary names this process made.
std::atomic<uint64_t> temp_seq{0};

// The hidden temporary file beside `file`: ".{name}.{pid}.{seq}.brivane-tmp".
std::string temp_name(const fs::path& file, uint64_t seq) {
  static const auto pid = static_cast<uint32_t>(::getpid());
  std::string name = file.filename().string();
  if (name.empty()) name = "blob";
  return fmt::format(".{}.{}.{}.brivane-tmp", name, pid, seq);
}

// The number in a temporary's name made by temp_name().
uint64_t temp_seq_of(const fs::path& temp) {
  const fs::path file_name = temp.filename();
  std::string_view name = file_name.native();
  name.remove_suffix(std::string_view(".brivane-tmp").size());
  name.remove_prefix(name.rfind('.') + 1);
  uint64_t seq = 0;
  std::from_chars(name.data(), name.data() + name.size(), seq);
  return seq;
}

Result<AtomicFile> create_temp(const fs::path& file) {
  // The folders are not flushed after the rename: a file whose rename is lost is found wrong
  // and built again by the next run.
  return AtomicFile::create(file, {.mode = 0666,
                                   .temp_name = temp_name(file, temp_seq.fetch_add(1)),
                                   .sync_folder = false,
                                   .readable = true,
                                   .wording = kTempWording});
}

// What stands at a destination's file before it is built.
enum class Found { Nothing, RegularFile, Folder, Other };

Found look_at(const fs::path& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0) return Found::Nothing;
  if (S_ISREG(st.st_mode)) return Found::RegularFile;
  return S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
}

// A regular file (not a link) with the right contents.
bool in_place(const fs::path& file, Found found, const Blob& blob) {
  if (found != Found::RegularFile) return false;
  auto h = verify::hash_file(file);
  return h && *h == blob.hash;
}

// The flushed temporary, read back from the disk through its own descriptor, holds the blob.
Status check_written(const AtomicFile& temp, const Blob& blob) {
  auto on_disk = [&]() -> Result<ContentHash> {
    TRY(common::Digest d, common::blake3_fd(temp.fd(), common::hash_workers()));
    return ContentHash(d);
  }();
  if (!on_disk)
    return common::fail(std::move(on_disk.error())
                            .context(fmt::format("re-reading {} to verify the write", temp.temp_path().string())));
  if (*on_disk != blob.hash)
    return common::failf("post-write verification failed: expected {}, the bytes on disk hash to {}", blob.hash,
                         *on_disk);
  return {};
}

// The old file stays readable until the rename replaces it; only an empty folder in the way
// is removed first (never recursively).
void remove_empty_folder(const fs::path& file, Found found) {
  if (found == Found::Folder) (void)::rmdir(file.c_str());
}

// Asks the system to start writing a piece of a file to the disk (size 0: to its end) while the
// work goes on, so that the flush that follows has less left to wait for. Only a hint: the
// flush before the file is renamed is unchanged.
void start_writeback(int fd, uint64_t offset, uint64_t size) {
#ifdef __linux__
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)size;
#endif
}

// Hashes `size` bytes at `offset` of an open file, a piece at a time. Every assembly worker
// hashes, so the piece is on the stack: no worker keeps a large buffer in its heap.
Result<ContentHash> hash_range(const common::Fd& fd, uint64_t offset, uint64_t size) {
  constexpr size_t kRangePiece = size_t{64} << 10;
  char piece[kRangePiece];
  common::Blake3 hasher;
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kRangePiece, size - done));
    TRY_STATUS(fd.pread_exact(piece, n, offset + done));
    hasher.update(piece, n);
    done += n;
  }
  return ContentHash(hasher.finalize());
}

}  // namespace

// ---- bundle sources ---------------------------------------------------------------------------

fs::path Staged::temp_path(const fs::path& file) const { return file.parent_path() / temp_name(file, temp); }

BundleSource::BundleSource(const manifest::Bundle& bundle) : bundle_(bundle) {}

void BundleSource::release() {
  if (users_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard lock(mu_);
  fd_.reset();
}

Status BundleSource::open(const fs::path& install_root) {
  if (opened_.load(std::memory_order_acquire)) return open_error_ ? common::fail(*open_error_) : Status{};
  std::lock_guard lock(mu_);
  if (!opened_.load(std::memory_order_relaxed)) {
    fs::path path = paths::cas_object_path(install_root, bundle_.hash);
    auto opened = [&]() -> Status {
      TRY(common::Fd fd, common::open_regular(path));
      TRY(struct stat st, fd.stat());
      fd_ = std::move(fd);
      size_ = static_cast<uint64_t>(st.st_size);
      return {};
    }();
    if (!opened) open_error_ = std::move(opened.error()).context(fmt::format("open bundle {}", path.string()));
    opened_.store(true, std::memory_order_release);
  }
  if (open_error_) return common::fail(*open_error_);
  return {};
}

bool BundleSource::sound() {
  if (Soundness known = sound_.load(std::memory_order_acquire); known != kUnknown) return known == kSound;
  std::lock_guard lock(mu_);
  if (sound_.load(std::memory_order_relaxed) == kUnknown) {
    auto whole = hash_range(fd_, 0, size_);
    sound_.store(whole && *whole == bundle_.hash ? kSound : kUnsound, std::memory_order_release);
  }
  return sound_.load(std::memory_order_relaxed) == kSound;
}

Status BundleSource::check_in_bounds(const BundleMember& m) const {
  // Checked against the bundle's real size before anything is read or allocated.
  if (m.offset > size_ || m.size > size_ - m.offset)
    return common::failf("member {:?} (offset {}, size {}) lies past the end of bundle {} ({} bytes)", m.name, m.offset,
                         m.size, bundle_.hash, size_);
  return {};
}

const Result<ContentHash>& BundleSource::member_hash(size_t k) {
  std::call_once(members_made_, [&] { members_.reset(new MemberHash[bundle_.members.size()]); });
  MemberHash& slot = members_[k];
  std::call_once(slot.once, [&] {
    const BundleMember& m = bundle_.members[k];
    if (auto ok = check_in_bounds(m); !ok)
      slot.hash = std::unexpected(std::move(ok.error()));
    else
      slot.hash = hash_range(fd_, m.offset, m.size);
  });
  return slot.hash;
}

std::span<const uint32_t> BundleSource::members_of_size(uint64_t size) {
  // A bundle holds thousands of small files: looking through all of them for each would cost
  // the square of their number.
  const auto& members = bundle_.members;
  std::call_once(sizes_made_, [&] {
    by_size_.resize(members.size());
    std::iota(by_size_.begin(), by_size_.end(), uint32_t{0});
    std::stable_sort(by_size_.begin(), by_size_.end(),
                     [&](uint32_t a, uint32_t b) { return members[a].size < members[b].size; });
  });
  const auto lo = std::lower_bound(by_size_.begin(), by_size_.end(), size,
                                   [&](uint32_t k, uint64_t s) { return members[k].size < s; });
  const auto hi = std::upper_bound(lo, by_size_.end(), size,
                                   [&](uint64_t s, uint32_t k) { return s < members[k].size; });
  return {lo, hi};
}

Result<const BundleMember*> BundleSource::choose(const Blob& blob, const Destination& dest) {
  const auto& members = bundle_.members;
  const std::span<const uint32_t> candidates = members_of_size(blob.size);
  if (candidates.empty())
    return common::failf("bundle {} has no member of size {} for destination {}", bundle_.hash, blob.size, dest.path);

  for (size_t k : candidates) {
    if (members[k].name != dest.path) continue;
    const auto& h = member_hash(k);
    if (!h) return common::fail(h.error());
    if (*h == blob.hash) return &members[k];
    break;
  }
  for (size_t k : candidates) {
    const auto& h = member_hash(k);
    if (!h)
      return common::fail(Error(h.error()).context(
          fmt::format("read {} bytes at offset {} from bundle {}", members[k].size, members[k].offset, bundle_.hash)));
    if (*h == blob.hash) return &members[k];
  }
  return common::failf("bundle {} has {} candidate(s) of size {} but none hash to {} (destination {})", bundle_.hash,
                       candidates.size(), blob.size, blob.hash, dest.path);
}

const BundleMember* BundleSource::likely_member(const Blob& blob, const Destination& dest) {
  const std::span<const uint32_t> candidates = members_of_size(blob.size);
  if (candidates.size() == 1) return &bundle_.members[candidates.front()];
  const std::string_view path = dest.path;
  for (uint32_t k : candidates) {
    const std::string_view name = bundle_.members[k].name;
    if (!name.empty() && path.ends_with(name) &&
        (path.size() == name.size() || path[path.size() - name.size() - 1] == '/'))
      return &bundle_.members[k];
  }
  return nullptr;
}

Status BundleSource::read(const BundleMember& member, std::string& out) const {
  TRY_STATUS(check_in_bounds(member));
  out.resize(static_cast<size_t>(member.size));
  return fd_.pread_exact(out.data(), out.size(), member.offset);
}

// ---- the builder ------------------------------------------------------------------------------

Status Builder::build(const Blob& blob, const Destination& dest, BundleSource* source, bool first_of_file,
                      Staged* staged) const {
  const bool is_archive = archive::is_archive(dest.path);
  if (is_archive && retry_later()) return common::fail("an archive is unpacked one by one");
  fs::path file;
  dev_t device = 0;
  // In a folder this assembly made, nothing stands at a file before its first destination.
  Found found = Found::Nothing;
  if (folders_) {
    TRY(paths::ParentFolders::Place place, folders_->resolve(dest.path));
    file = std::move(place.file);
    device = place.device;
    if (!(place.fresh && first_of_file)) found = look_at(file);
  } else {
    TRY(file, paths::resolve_parent_within(root_, dest.path, /*create=*/true));
    found = look_at(file);
  }

  if (in_place(file, found, blob)) {
    if (is_archive && !common::exists_nofollow(archive::without_tar(file))) return archive::unpack(root_, file);
    return {};
  }

  std::optional<AtomicFile> temp;
  TRY_STATUS(build_temp(blob, dest, source, file, temp));
  // A staged file is flushed with all the others of its step, before any of them is renamed;
  // its bytes start on their way to the disk now, while the others are written, where the
  // system would otherwise keep them all in memory until that flush.
  if (staged)
    start_writeback(temp->fd().get(), 0, 0);
  else
    TRY_STATUS(temp->flush());
  TRY_STATUS(check_written(*temp, blob));
  // No setuid, setgid or sticky bit, no group or world write.
  (void)::fchmod(temp->fd().get(), dest.mode & 0755);
  if (staged && !is_archive) {
    TRY(fs::path temp_path, temp->detach());
    *staged = Staged{temp_seq_of(temp_path), found == Found::Folder, device};
    return {};
  }
  remove_empty_folder(file, found);
  TRY_STATUS(temp->commit());

  if (is_archive) return archive::unpack(root_, file);
  return {};
}

Status Builder::build_temp(const Blob& blob, const Destination& dest, BundleSource* source, const fs::path& file,
                           std::optional<AtomicFile>& temp) const {
  if (blob.chunks) return from_chunks(blob, file, temp);
  if (blob.bundle) return from_bundle(blob, dest, source, file, temp);
  return common::failf("blob {} has neither chunks nor bundle", blob.hash);
}

namespace {

// The buffer a worker copies chunks through, one piece at a time.
char* worker_piece() {
  thread_local std::unique_ptr<char[]> piece(new char[Builder::kPiece]);
  return piece.get();
}

// The store objects of a blob's chunks with their sizes and places in the file; none when one
// of them is not a regular file that can be looked at (building chunk by chunk then meets the
// failure in order and reports it).
std::optional<std::vector<uint64_t>> chunk_offsets(const fs::path& root, const std::vector<ContentHash>& chunks) {
  std::vector<uint64_t> at(chunks.size() + 1, 0);
  for (size_t k = 0; k < chunks.size(); ++k) {
    struct stat st;
    if (::stat(paths::cas_object_path(root, chunks[k]).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    at[k + 1] = at[k] + static_cast<uint64_t>(st.st_size);
  }
  return at;
}

}  // namespace

Status Builder::from_chunks(const Blob& blob, const fs::path& file, std::optional<AtomicFile>& temp) const {
  if (blob.chunks->size() >= kRangeMinChunks && blob.size >= kRangeMinBytes) {
    if (auto offsets = chunk_offsets(root_, *blob.chunks)) {
      TRY(bool built, from_chunk_ranges(blob, *offsets, file, temp));
      if (built) return {};
    }
  }
  TRY(AtomicFile created, create_temp(file));
  temp.emplace(std::move(created));
  common::Blake3 hasher;
  uint64_t written = 0;
  // Each chunk is copied a piece at a time to its end: many workers build files at once, and
  // a chunk may be as large as the largest chunk the packer makes.
  char* piece = worker_piece();
  for (const ContentHash& chunk : *blob.chunks) {
    fs::path store = paths::cas_object_path(root_, chunk);
    auto in = common::open_regular(store);
    if (!in) return common::fail(std::move(in.error()).context(fmt::format("open chunk {}", store.string())));
    // A chunk that another blob's failure could purge is used only when it hashes to its name
    // (a purge deletes only objects that do not). A chunk of this blob alone needs no check:
    // this blob purges nothing when its bytes hash right.
    const bool check = retry_later() && shared_->contains(chunk);
    common::Blake3 chunk_hasher;
    for (uint64_t at = 0;;) {
      TRY(size_t n, in->pread_full(piece, kPiece, at));
      const std::string_view bytes(piece, n);
      if (check) chunk_hasher.update(bytes);
      hasher.update(bytes);
      TRY_STATUS(temp->write(bytes));
      start_writeback(temp->fd().get(), written, n);
      written += n;
      at += n;
      if (n < kPiece) break;
    }
    if (check && ContentHash(chunk_hasher.finalize()) != chunk)
      return common::failf("chunk {} is damaged and shared", chunk);
  }

  ContentHash got(hasher.finalize());
  if (got == blob.hash) return {};
  temp.reset();
  return mismatch(blob, got);
}

Result<bool> Builder::from_chunk_ranges(const Blob& blob, const std::vector<uint64_t>& offsets, const fs::path& file,
                                        std::optional<AtomicFile>& temp) const {
  TRY(AtomicFile created, create_temp(file));
  temp.emplace(std::move(created));
  const auto& chunks = *blob.chunks;
  // Each chunk is copied to its place by one worker, a piece at a time; the first failure in
  // chunk order is the one reported, as when the chunks are written one after another.
  std::vector<std::optional<Error>> failure(chunks.size());
  std::atomic<bool> changed{false}, failed{false};
  const unsigned workers = std::min<unsigned>(common::hash_workers(), static_cast<unsigned>(chunks.size()));
  common::for_each_index(chunks.size(), workers, [&](size_t k) {
    if (failed.load(std::memory_order_relaxed) || changed.load(std::memory_order_relaxed)) return;
    auto copied = [&]() -> Status {
      fs::path store = paths::cas_object_path(root_, chunks[k]);
      auto in = common::open_regular(store);
      if (!in) return common::fail(std::move(in.error()).context(fmt::format("open chunk {}", store.string())));
      char* const piece = worker_piece();
      const bool check = retry_later() && shared_->contains(chunks[k]);
      common::Blake3 hasher;
      const uint64_t size = offsets[k + 1] - offsets[k];
      for (uint64_t done = 0; done < size;) {
        const auto want = static_cast<size_t>(std::min<uint64_t>(kPiece, size - done));
        TRY(size_t n, in->pread_full(piece, want, done));
        if (n != want) {
          changed = true;
          return {};
        }
        if (check) hasher.update(piece, n);
        TRY_STATUS(temp->fd().pwrite_all(std::string_view(piece, n), offsets[k] + done));
        start_writeback(temp->fd().get(), offsets[k] + done, n);
        done += n;
      }
      char more;
      TRY(size_t extra, in->pread_full(&more, 1, size));
      if (extra) changed = true;
      // As chunk by chunk: a shared chunk is used only when it hashes to its name.
      if (check && ContentHash(hasher.finalize()) != chunks[k])
        return common::failf("chunk {} is damaged and shared", chunks[k]);
      return {};
    }();
    if (!copied) {
      failure[k] = std::move(copied.error());
      failed = true;
    }
  });
  if (changed) {  // a chunk is not the size it was: built again chunk by chunk
    temp.reset();
    return false;
  }
  for (auto& f : failure)
    if (f) return common::fail(std::move(*f));

  // The file as written, read back: the hash of the chunks one after another.
  auto on_disk = common::blake3_fd(temp->fd(), common::hash_workers());
  if (!on_disk)
    return common::fail(std::move(on_disk.error())
                            .context(fmt::format("re-reading {} to verify the write", temp->temp_path().string())));
  ContentHash got(*on_disk);
  if (got == blob.hash) return true;
  temp.reset();
  TRY_STATUS(mismatch(blob, got));
  return true;
}

Status Builder::mismatch(const Blob& blob, const ContentHash& got) const {
  if (retry_later()) return common::fail("the chunks do not make the blob");
  auto purged = purge_corrupt_objects(root_, *blob.chunks);
  if (!purged.empty())
    return common::failf(
        "reassembly hash mismatch for blob {}: got {}. Purged {} corrupt chunk(s) from the local cache; they will be "
        "re-downloaded",
        blob.hash, got, purged.size());
  return common::failf(
      "reassembly hash mismatch for blob {}: got {}. Every chunk matches its hash, so the local cache is intact and "
      "the manifest is inconsistent",
      blob.hash, got);
}

Status Builder::from_bundle(const Blob& blob, const Destination& dest, BundleSource* source, const fs::path& file,
                            std::optional<AtomicFile>& temp) const {
  if (retry_later()) {
    if (!source) return common::fail("the bundle is not in the manifest");
    TRY_STATUS(source->open(root_));
    if (!source->sound()) return common::fail("the bundle does not hash to its name");
    return cut_member(*source, blob, dest, file, temp);
  }

  auto it = bundles_.find(*blob.bundle);
  if (it == bundles_.end()) return common::failf("blob references missing bundle {}", *blob.bundle);
  const manifest::Bundle& bundle = *it->second;
  BundleSource own(bundle);
  Status cut = own.open(root_);
  if (cut) cut = cut_member(own, blob, dest, file, temp);
  if (cut) return {};
  temp.reset();
  if (!purge_corrupt_objects(root_, {bundle.hash}).empty())
    return common::fail(
        std::move(cut.error())
            .context(
                fmt::format("purged corrupt bundle {} from the local cache; it will be re-downloaded", bundle.hash)));
  return cut;
}

Status Builder::cut_member(BundleSource& source, const Blob& blob, const Destination& dest, const fs::path& file,
                           std::optional<AtomicFile>& temp) const {
  // Beside other destinations, a failure only means "build it again one by one": a member the
  // written file's hash can judge is not hashed first (one by one, it is, for the error texts).
  const BundleMember* member = retry_later() ? source.likely_member(blob, dest) : nullptr;
  if (!member) {
    TRY(member, source.choose(blob, dest));
  }
  thread_local std::string bytes;  // a worker's, reused for every member it cuts
  TRY_STATUS(source.read(*member, bytes));
  TRY(AtomicFile created, create_temp(file));
  temp.emplace(std::move(created));
  return temp->write(bytes);
}

// ---- purging ----------------------------------------------------------------------------------

std::vector<ContentHash> purge_corrupt_objects(const fs::path& install_root, const std::vector<ContentHash>& hashes) {
  std::vector<ContentHash> purged;
  for (const auto& hash : hashes) {
    fs::path path = paths::cas_object_path(install_root, hash);
    auto h = verify::hash_file(path);
    if (h && *h == hash) continue;
    if (::unlink(path.c_str()) != 0) continue;
    log.warn("cached chunk no longer matches its hash, purged for re-download", {{"chunk", hash.text()}});
    purged.push_back(hash);
  }
  return purged;
}

}  // namespace game::assemble
