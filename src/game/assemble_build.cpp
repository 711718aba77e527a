#include "game/assemble_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <numeric>

#include "common/beneath.hpp"
#include "common/blake3.hpp"
#include "common/files.hpp"
#include "common/workers.hpp"
#include "game/archive.hpp"
#include "game/assemble.hpp"
#include "game/paths.hpp"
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

// What stands at a destination's file before it is built.
enum class Found { Nothing, RegularFile, Folder, Other };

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

namespace {

// A destination's file as building it sees it: the folder holding it, opened from the root
// without following links, and what stands at its name now. Every change to the file goes
// through the folder's descriptor.
struct Target {
  fs::path file;     // words the errors; never used to reach the file
  std::string name;  // the file's name in its folder
  common::Fd folder;
  dev_t device = 0;
  Found found = Found::Nothing;
};

Found look_at(const common::Fd& folder, const std::string& name) {
  struct stat st;
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Found::Nothing;
  if (S_ISREG(st.st_mode)) return Found::RegularFile;
  return S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
}

// A regular file (not a link) with the blob's size and contents.
bool in_place(const common::Fd& folder, const std::string& name, Found found, const Blob& blob) {
  if (found != Found::RegularFile) return false;
  int fd = common::retry_eintr(
      [&] { return ::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) return false;
  const common::Fd file(fd);
  auto st = file.stat();
  if (!st || !S_ISREG(st->st_mode) || static_cast<uint64_t>(st->st_size) != blob.size) return false;
  auto h = common::blake3_fd(file, common::hash_workers());
  return h && ContentHash(*h) == blob.hash;
}

// The old file stays readable until the rename replaces it; only an empty folder in the way
// is removed first (never recursively).
void remove_empty_folder(const common::Fd& folder, const std::string& name, Found found) {
  if (found == Found::Folder) (void)::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
}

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

// What copying one chunk into the file found.
struct Copied {
  uint64_t bytes = 0;
  bool longer = false;  // the object holds more than the bytes it was to give
};

Target target_of(paths::ParentFolders::Place place) {
  Target t;
  t.file = std::move(place.file);
  t.name = t.file.filename().string();
  t.folder = std::move(place.folder);
  t.device = place.device;
  return t;
}

void set_mode(const AtomicFile& temp, const Destination& dest) {
  // No setuid, setgid or sticky bit, no group or world write.
  (void)::fchmod(temp.fd().get(), dest.mode & 0755);
}

// A temporary file's failures read "create {}", "flushing {}" (the flush and the close) and
// "rename {} \u2192 {}" over the system's error; its writes give the bare system error.
Result<AtomicFile> create_temp(const Target& t) {
  std::string name = temp_name(t.file, temp_seq.fetch_add(1));
  const fs::path temp = t.file.parent_path() / name;
  // The folders are not flushed after the rename: a file whose rename is lost is found wrong
  // and built again by the next run.
  auto created = AtomicFile::create(t.file, {.mode = 0666,
                                             .temp_name = std::move(name),
                                             .sync_folder = false,
                                             .readable = true,
                                             .folder = &t.folder,
                                             .bare_errors = true});
  if (!created) return common::fail(std::move(created.error()).context("create {}", temp.string()));
  return created;
}

Status flush_temp(AtomicFile& temp) {
  if (auto flushed = temp.flush(); !flushed)
    return common::fail(std::move(flushed.error()).context("flushing {}", temp.temp_path().string()));
  return {};
}

Result<fs::path> detach_temp(AtomicFile& temp) {
  const std::string path = temp.temp_path().string();
  auto detached = temp.detach();
  if (!detached) return common::fail(std::move(detached.error()).context("flushing {}", path));
  return detached;
}

Status commit_temp(AtomicFile& temp) {
  const std::string from = temp.temp_path().string(), to = temp.target().string();
  if (auto closed = temp.close(); !closed) return common::fail(std::move(closed.error()).context("flushing {}", from));
  if (auto renamed = temp.commit(); !renamed)
    return common::fail(std::move(renamed.error()).context("rename {} \u2192 {}", from, to));
  return {};
}

Status check_size(const Blob& blob, const Target& t, std::optional<AtomicFile>& temp) {
  auto st = temp->fd().stat();
  if (!st) return common::fail(std::move(st.error()));
  const auto size = static_cast<uint64_t>(st->st_size);
  if (size == blob.size) return {};
  temp.reset();
  return common::failf("{} would hold {} bytes, but the manifest gives its blob {} a size of {}", t.file.string(), size,
                       blob.hash, blob.size);
}

Result<Copied> copy_chunk(const fs::path& root, const ContentHash& chunk, const SharedObjects* checked,
                          const common::Fd& out, uint64_t offset, std::optional<uint64_t> size, common::Blake3* whole) {
  fs::path store = paths::cas_object_path(root, chunk);
  auto in = common::open_regular(store);
  if (!in) return common::fail(std::move(in.error()).context(fmt::format("open chunk {}", store.string())));
  // A chunk that another blob's failure could purge is used only when it hashes to its name
  // (a purge deletes only objects that do not). A chunk of this blob alone needs no check:
  // this blob purges nothing when its bytes hash right.
  const bool check = checked && checked->contains(chunk);
  common::Blake3 own;
  // A piece at a time: many workers build files at once, and a chunk may be as large as the
  // largest chunk the packer makes.
  char* const piece = worker_piece();
  const uint64_t limit = size.value_or(UINT64_MAX);
  Copied copied;
  while (copied.bytes < limit) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(Builder::kPiece, limit - copied.bytes));
    TRY(size_t n, in->pread_full(piece, want, copied.bytes));
    const std::string_view bytes(piece, n);
    if (check) own.update(bytes);
    if (whole) whole->update(bytes);
    TRY_STATUS(out.pwrite_all(bytes, offset + copied.bytes));
    start_writeback(out.get(), offset + copied.bytes, n);
    copied.bytes += n;
    if (n < want) break;
  }
  if (size && copied.bytes == *size) {
    char more;
    TRY(size_t extra, in->pread_full(&more, 1, *size));
    copied.longer = extra != 0;
  }
  if (check && ContentHash(own.finalize()) != chunk) return common::failf("chunk {} is damaged and shared", chunk);
  return copied;
}

Result<std::optional<ContentHash>> copy_chunk_ranges(const fs::path& root, const std::vector<ContentHash>& chunks,
                                                     const std::vector<uint64_t>& offsets, const SharedObjects* checked,
                                                     const AtomicFile& temp) {
  // Each chunk is copied to its place by one worker; the first failure in chunk order is the
  // one reported, as when the chunks are written one after another.
  std::vector<std::optional<Error>> failure(chunks.size());
  std::atomic<bool> changed{false}, failed{false};
  const unsigned workers = std::min<unsigned>(common::hash_workers(), static_cast<unsigned>(chunks.size()));
  common::for_each_index(chunks.size(), workers, [&](size_t k) {
    if (failed.load(std::memory_order_relaxed) || changed.load(std::memory_order_relaxed)) return;
    const uint64_t size = offsets[k + 1] - offsets[k];
    auto copied = copy_chunk(root, chunks[k], checked, temp.fd(), offsets[k], size, nullptr);
    if (!copied) {
      failure[k] = std::move(copied.error());
      failed = true;
    } else if (copied->bytes != size || copied->longer) {
      changed = true;
    }
  });
  if (changed) return std::optional<ContentHash>();
  for (auto& f : failure)
    if (f) return common::fail(std::move(*f));

  // The file as written, read back: the hash of the chunks one after another.
  auto on_disk = common::blake3_fd(temp.fd(), common::hash_workers());
  if (!on_disk)
    return common::fail(std::move(on_disk.error())
                            .context(fmt::format("re-reading {} to verify the write", temp.temp_path().string())));
  return std::optional<ContentHash>(ContentHash(*on_disk));
}

// Writes the blob's chunks one after another into a new temporary; answers the hash of the bytes
// written. A big file has its chunks copied to their places on several workers.
Result<ContentHash> write_chunks(const fs::path& root, const Blob& blob, const Target& t, const SharedObjects* checked,
                                 std::optional<AtomicFile>& temp) {
  const auto& chunks = *blob.chunks;
  if (chunks.size() >= Builder::kRangeMinChunks && blob.size >= Builder::kRangeMinBytes) {
    if (auto offsets = chunk_offsets(root, chunks)) {
      TRY(AtomicFile created, create_temp(t));
      temp.emplace(std::move(created));
      TRY(std::optional<ContentHash> got, copy_chunk_ranges(root, chunks, *offsets, checked, *temp));
      if (got) return *got;
      temp.reset();  // a chunk changed size meanwhile: written again, in order
    }
  }
  TRY(AtomicFile created, create_temp(t));
  temp.emplace(std::move(created));
  common::Blake3 hasher;
  uint64_t written = 0;
  for (const ContentHash& chunk : chunks) {
    TRY(Copied copied, copy_chunk(root, chunk, checked, temp->fd(), written, std::nullopt, &hasher));
    written += copied.bytes;
  }
  return ContentHash(hasher.finalize());
}

// The failure of a blob whose chunks do not hash to it, purging the damaged ones.
Status purge_mismatch(const fs::path& root, const Blob& blob, const ContentHash& got) {
  auto purged = purge_corrupt_objects(root, *blob.chunks);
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

// Cuts the member's bytes out of its bundle into a new temporary.
Status write_member(const BundleSource& source, const BundleMember& member, const Target& t,
                    std::optional<AtomicFile>& temp) {
  thread_local std::string bytes;  // a worker's, reused for every member it cuts
  TRY_STATUS(source.read(member, bytes));
  TRY(AtomicFile created, create_temp(t));
  temp.emplace(std::move(created));
  return temp->write(bytes);
}

// A file cut out of its bundle, opened for it alone; a failure purges the bundle when it no
// longer hashes to its name.
Status from_own_bundle(const fs::path& root, const BundleIndex& bundles, const Blob& blob, const Destination& dest,
                       const Target& t, std::optional<AtomicFile>& temp) {
  auto it = bundles.find(*blob.bundle);
  if (it == bundles.end()) return common::failf("blob references missing bundle {}", *blob.bundle);
  const manifest::Bundle& bundle = *it->second;
  // Opened afresh, so that it meets a purge made just before.
  BundleSource own(bundle);
  auto cut = [&]() -> Status {
    TRY_STATUS(own.open(root));
    TRY(const BundleMember* member, own.choose(blob, dest));
    return write_member(own, *member, t, temp);
  }();
  if (cut) return {};
  temp.reset();
  if (!purge_corrupt_objects(root, {bundle.hash}).empty())
    return common::fail(
        std::move(cut.error())
            .context(
                fmt::format("purged corrupt bundle {} from the local cache; it will be re-downloaded", bundle.hash)));
  return cut;
}

}  // namespace

Builder::Builder(const fs::path& install_root, const BundleIndex& bundles)
    : root_(install_root), bundles_(bundles),
      folders_(std::make_unique<paths::ParentFolders>(install_root, /*create=*/true)) {}
Builder::~Builder() = default;

Status Builder::build_in_order(const Blob& blob, const Destination& dest) const {
  const bool is_archive = archive::is_archive(dest.path);
  // Judged afresh: the destinations before it may have changed the folders (an archive).
  TRY(paths::ParentFolders::Place place, folders_->resolve_afresh(dest.path));
  Target t = target_of(std::move(place));
  t.found = look_at(t.folder, t.name);

  if (in_place(t.folder, t.name, t.found, blob)) {
    if (is_archive && !common::exists_nofollow(archive::without_tar(t.file))) return archive::unpack(root_, t.file);
    return {};
  }

  std::optional<AtomicFile> temp;
  if (blob.chunks) {
    TRY(ContentHash got, write_chunks(root_, blob, t, nullptr, temp));
    if (got != blob.hash) {
      temp.reset();
      return purge_mismatch(root_, blob, got);
    }
    TRY_STATUS(check_size(blob, t, temp));
  } else if (blob.bundle) {
    TRY_STATUS(from_own_bundle(root_, bundles_, blob, dest, t, temp));
  } else {
    return common::failf("blob {} has neither chunks nor bundle", blob.hash);
  }
  TRY_STATUS(flush_temp(*temp));
  TRY_STATUS(check_written(*temp, blob));
  set_mode(*temp, dest);
  remove_empty_folder(t.folder, t.name, t.found);
  TRY_STATUS(commit_temp(*temp));

  if (is_archive) return archive::unpack(root_, t.file);
  return {};
}

Status Builder::build_beside(const Blob& blob, const Destination& dest, const Beside& step) const {
  if (archive::is_archive(dest.path)) return common::fail("an archive is unpacked one by one");
  TRY(paths::ParentFolders::Place place, step.folders.resolve(dest.path));
  const bool fresh = place.fresh;
  Target t = target_of(std::move(place));
  // In a folder this assembly made, nothing stands at a file before its first destination.
  if (!(fresh && step.first_of_file)) t.found = look_at(t.folder, t.name);
  if (in_place(t.folder, t.name, t.found, blob)) return {};

  std::optional<AtomicFile> temp;
  if (blob.chunks) {
    TRY(ContentHash got, write_chunks(root_, blob, t, &step.shared, temp));
    // No purge here: it would change what the destinations built beside this one find.
    if (got != blob.hash) return common::fail("the chunks do not make the blob");
    TRY_STATUS(check_size(blob, t, temp));
  } else if (blob.bundle) {
    if (!step.source) return common::fail("the bundle is not in the manifest");
    TRY_STATUS(step.source->open(root_));
    if (!step.source->sound()) return common::fail("the bundle does not hash to its name");
    // A member the written file's hash can judge is not hashed first (one by one, it is, for
    // the error texts).
    const BundleMember* member = step.source->likely_member(blob, dest);
    if (!member) {
      TRY(member, step.source->choose(blob, dest));
    }
    TRY_STATUS(write_member(*step.source, *member, t, temp));
  } else {
    return common::failf("blob {} has neither chunks nor bundle", blob.hash);
  }
  // A staged file is flushed with all the others of its step, before any of them is renamed;
  // its bytes start on their way to the disk now, while the others are written, where the
  // system would otherwise keep them all in memory until that flush.
  if (step.staged)
    start_writeback(temp->fd().get(), 0, 0);
  else
    TRY_STATUS(flush_temp(*temp));
  TRY_STATUS(check_written(*temp, blob));
  set_mode(*temp, dest);
  if (step.staged) {
    TRY(fs::path temp_path, detach_temp(*temp));
    *step.staged = Staged{temp_seq_of(temp_path), t.found == Found::Folder, t.device};
    return {};
  }
  remove_empty_folder(t.folder, t.name, t.found);
  return commit_temp(*temp);
}

// ---- purging ----------------------------------------------------------------------------------

std::vector<ContentHash> purge_corrupt_objects(const fs::path& install_root, const std::vector<ContentHash>& hashes) {
  std::vector<ContentHash> purged;
  auto root = common::open_root(install_root.string());
  if (!root) return purged;
  for (const auto& hash : hashes) {
    // Reached from the root without links, like every removal below it.
    const fs::path rel = paths::cas_object_path(fs::path(), hash);
    auto folder = common::open_folder_beneath(*root, rel.parent_path().native(), /*create=*/false);
    if (!folder) continue;
    const std::string name = rel.filename().string();
    int fd = common::retry_eintr(
        [&] { return ::openat(folder->fd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) {
      const common::Fd object(fd);
      if (common::expect_regular(object)) {
        auto h = common::blake3_fd(object, common::hash_workers());
        if (h && ContentHash(*h) == hash) continue;
      }
    }
    if (::unlinkat(folder->fd.get(), name.c_str(), 0) != 0) continue;
    log.warn("cached chunk no longer matches its hash, purged for re-download", {{"chunk", hash.text()}});
    purged.push_back(hash);
  }
  return purged;
}

}  // namespace game::assemble
