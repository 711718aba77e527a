#include "common/text.hpp"
#include "game/assemble.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "sys/environment.hpp"
#include "common/blake3.hpp"
#include "game/assemble_plan.hpp"
#include "game/paths.hpp"
#include "game/verify.hpp"
#include "logging/logging.hpp"

namespace game::assemble {

std::atomic<uint64_t> SCRATCH_SEQ{0};

namespace {

using common::Error;
using common::Result;
using common::Status;
using manifest::Blob;
using manifest::Bundle;
using manifest::Destination;

constexpr std::string_view kLog = "brivane_launcher_lib::game::assemble";
constexpr size_t kMaxListed = 20;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes and reports a close error (data may not have reached the file).
  int close_checked() {
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

std::unexpected<Error> os_fail(int err) { return common::fail(common::os_error(err)); }
std::unexpected<Error> os_fail(int err, std::string context) {
  return common::fail(Error(common::os_error(err)).context(std::move(context)));
}

Status write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Reads exactly `size` bytes at `offset`.
Status read_exact_at(int fd, char* out, uint64_t size, uint64_t offset) {
  uint64_t done = 0;
  while (done < size) {
    ssize_t r = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (r == 0) return common::fail("failed to fill whole buffer");
    done += static_cast<uint64_t>(r);
  }
  return {};
}

// Reads a whole open file into memory.
Result<std::string> read_whole(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (true) {
    if (done == out.size()) out.resize(out.size() + 65536);  // the file grew, or to see EOF
    ssize_t r = ::read(fd, out.data() + done, out.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

Result<Fd> create_temp(const fs::path& tmp) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_fail(errno, fmt::format("create {}", tmp.string()));
  return Fd(fd);
}

Status flush_and_close(Fd& f, const fs::path& tmp) {
  if (::fsync(f.fd) != 0) return os_fail(errno, fmt::format("flushing {}", tmp.string()));
  if (f.close_checked() != 0) return os_fail(errno, fmt::format("flushing {}", tmp.string()));
  return {};
}

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string digest_text(const common::Blake3& h) { return manifest::hash_text(h.finalize()); }

// ---- building the temporary file ------------------------------------------------------------

Status build_from_chunks(const fs::path& root, const Blob& blob, const fs::path& tmp) {
  TRY(Fd out, create_temp(tmp));
  common::Blake3 hasher;
  for (const auto& chunk : *blob.chunks) {
    auto store = paths::cas_object_path(root, chunk);
    if (!store) return common::failf("chunk {:?} is not a valid content hash", chunk);
    Fd in(::open(store->c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return os_fail(errno, fmt::format("open chunk {}", store->string()));
    TRY(std::string bytes, read_whole(in.fd));
    hasher.update(bytes);
    TRY_STATUS(write_all(out.fd, bytes.data(), bytes.size()));
  }
  TRY_STATUS(flush_and_close(out, tmp));

  std::string got = digest_text(hasher);
  if (got == blob.hash) return {};
  remove_quietly(tmp);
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

// Steps 2 to 6 of a bundle member: find the right member and write it to the temporary file.
Status cut_from_bundle(const fs::path& bundle_path, const Bundle& bundle, const Blob& blob, const Destination& dest,
                       const fs::path& tmp) {
  Fd in(::open(bundle_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return os_fail(errno, fmt::format("open bundle {}", bundle_path.string()));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return os_fail(errno, fmt::format("open bundle {}", bundle_path.string()));
  const uint64_t real_size = static_cast<uint64_t>(st.st_size);

  std::vector<const manifest::BundleMember*> candidates;
  for (const auto& m : bundle.members)
    if (m.size == blob.size) candidates.push_back(&m);
  if (candidates.empty())
    return common::failf("bundle {} has no member of size {} for destination {}", bundle.hash, blob.size, dest.path);

  // Every member is checked against the bundle's real size before anything is allocated.
  auto read_member = [&](const manifest::BundleMember& m, std::string& out) -> Status {
    if (m.offset > real_size || m.size > real_size - m.offset)
      return common::failf("member {:?} (offset {}, size {}) lies past the end of bundle {} ({} bytes)", m.name,
                           m.offset, m.size, bundle.hash, real_size);
    out.resize(static_cast<size_t>(m.size));
    return read_exact_at(in.fd, out.data(), m.size, m.offset);
  };

  std::string bytes;
  bool chosen = false;
  for (const auto* m : candidates) {
    if (m->name != dest.path) continue;
    TRY_STATUS(read_member(*m, bytes));
    chosen = manifest::hash_of(bytes) == blob.hash;
    break;
  }
  if (!chosen) {
    for (const auto* m : candidates) {
      auto r = read_member(*m, bytes);
      if (!r)
        return common::fail(std::move(r.error()).context(
            fmt::format("read {} bytes at offset {} from bundle {}", m->size, m->offset, bundle.hash)));
      if (manifest::hash_of(bytes) == blob.hash) {
        chosen = true;
        break;
      }
    }
  }
  if (!chosen)
    return common::failf("bundle {} has {} candidate(s) of size {} but none hash to {} (destination {})", bundle.hash,
                         candidates.size(), blob.size, blob.hash, dest.path);

  TRY(Fd out, create_temp(tmp));
  TRY_STATUS(write_all(out.fd, bytes.data(), bytes.size()));
  return flush_and_close(out, tmp);
}

Status build_from_bundle(const fs::path& root, const std::unordered_map<std::string_view, const Bundle*>& bundles,
                         const Blob& blob, const Destination& dest, const fs::path& tmp) {
  auto it = bundles.find(*blob.bundle);
  if (it == bundles.end()) return common::failf("blob references missing bundle {}", *blob.bundle);
  const Bundle& bundle = *it->second;
  auto store = paths::cas_object_path(root, bundle.hash);
  if (!store) return common::failf("bundle {:?} is not a valid content hash", bundle.hash);

  auto r = cut_from_bundle(*store, bundle, blob, dest, tmp);
  if (r) return {};
  auto purged = purge_corrupt_objects(root, {bundle.hash});
  if (!purged.empty())
    return common::fail(std::move(r.error()).context(
        fmt::format("purged corrupt bundle {} from the local cache; it will be re-downloaded", bundle.hash)));
  return r;
}

// ---- one destination ----------------------------------------------------------------------

bool is_archive(std::string_view path) { return path.size() > 4 && path.ends_with(".tar"); }

fs::path without_tar(const fs::path& file) {
  std::string s = file.native();
  s.resize(s.size() - 4);
  return s;
}

// The hidden temporary file beside `file`: ".{name}.{pid}.{seq}.brivane-tmp".
fs::path temp_path_for(const fs::path& file) {
  std::string name = file.filename().string();
  if (name.empty()) name = "blob";
  return file.parent_path() / fmt::format(".{}.{}.{}.brivane-tmp", name, static_cast<uint32_t>(::getpid()),
                                          SCRATCH_SEQ.fetch_add(1));
}

Status assemble_one(const fs::path& root, const std::unordered_map<std::string_view, const Bundle*>& bundles,
                    const Blob& blob, const Destination& dest) {
  if (!manifest::is_hash_text(blob.hash)) return common::failf("blob {:?} is not a valid content hash", blob.hash);
  TRY(fs::path file, paths::resolve_parent_within(root, dest.path, /*create=*/true));
  const bool archive = is_archive(dest.path);

  // Already in place: a regular file (not a link) with the right contents is left alone.
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto h = verify::hash_file(file);
    if (h && *h == blob.hash) {
      if (archive && !exists_nofollow(without_tar(file))) return unpack_archive(file);
      return {};
    }
  }

  fs::path tmp = temp_path_for(file);

  if (blob.chunks) {
    TRY_STATUS(build_from_chunks(root, blob, tmp));
  } else if (blob.bundle) {
    TRY_STATUS(build_from_bundle(root, bundles, blob, dest, tmp));
  } else {
    return common::failf("blob {} has neither chunks nor bundle", blob.hash);
  }

  auto on_disk = verify::hash_file(tmp);
  if (!on_disk)
    return common::fail(
        std::move(on_disk.error()).context(fmt::format("re-reading {} to verify the write", tmp.string())));
  if (*on_disk != blob.hash) {
    remove_quietly(tmp);
    return common::failf("post-write verification failed: expected {}, the bytes on disk hash to {}", blob.hash,
                         *on_disk);
  }

  // Only the permission bits: no setuid, setgid or sticky bit.
  (void)::chmod(tmp.c_str(), dest.mode & 0777);
  // The old file stays readable until the rename replaces it; only an empty folder in the way
  // is removed first (never recursively).
  if (::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::rmdir(file.c_str());
  if (::rename(tmp.c_str(), file.c_str()) != 0)
    return os_fail(errno, fmt::format("rename {} → {}", tmp.string(), file.string()));

  if (archive) return unpack_archive(file);
  return {};
}

// ---- the concurrent attempt -----------------------------------------------------------------
//
// While destinations are built at the same time, nothing may change the content store: a purge
// made by one destination changes what a later one finds. So a concurrent attempt only ever
// publishes a destination whose outcome cannot depend on the others: it was already in place,
// or it was built from store objects that no purge could delete (each chunk hashes to its name,
// the whole bundle hashes to its name), and every step succeeded. Anything else is put back
// untouched (its temporary file removed) and done afterwards, in manifest order, by
// `assemble_one` itself, which then finds the store exactly as a one-by-one run would have left
// it and produces the same messages and purges.

enum class Attempt { Done, Redo };

// Hashes `size` bytes at `offset` of an open file, in pieces of at most 1 MiB.
std::optional<std::string> hash_range(int fd, uint64_t offset, uint64_t size) {
  thread_local std::unique_ptr<char[]> piece(new char[1 << 20]);
  common::Blake3 hasher;
  for (uint64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(1 << 20, size - done));
    if (!read_exact_at(fd, piece.get(), n, offset + done)) return std::nullopt;
    hasher.update(piece.get(), n);
    done += n;
  }
  return digest_text(hasher);
}

// A bundle shared by the destinations cut out of it: opened and hashed once, and each member
// hashed at most once, so finding a destination's member costs no reading.
class BundleSource {
 public:
  explicit BundleSource(const Bundle& bundle)
      : bundle_(bundle), member_once_(new std::once_flag[bundle.members.size()]), member_hash_(bundle.members.size()) {}

  void add_user() { users_.fetch_add(1, std::memory_order_relaxed); }

  // Opens and hashes the bundle on first use; answers whether members may be cut from it: it
  // is open and no purge could delete it (it hashes to its name).
  bool acquire(const fs::path& root) {
    std::lock_guard lock(mu_);
    if (opened_) return usable_;
    opened_ = true;
    auto store = paths::cas_object_path(root, bundle_.hash);
    if (!store) return false;
    fd_ = Fd(::open(store->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd_.fd < 0 || ::fstat(fd_.fd, &st) != 0) return false;
    size_ = static_cast<uint64_t>(st.st_size);
    // A name that is not a content hash is never purged, whatever the bytes.
    if (!manifest::is_hash_text(bundle_.hash)) return usable_ = true;
    auto whole = hash_range(fd_.fd, 0, size_);
    return usable_ = whole && *whole == bundle_.hash;
  }

  // The member `blob` is cut from, chosen as `cut_from_bundle` does (the member named like the
  // destination when its bytes hash right, else the first member of the blob's size whose bytes
  // do); none when that choice fails or meets a member lying past the bundle's end. Only after
  // `acquire` answered true.
  const manifest::BundleMember* choose(const Blob& blob, const Destination& dest) {
    const auto& members = bundle_.members;
    for (size_t k = 0; k < members.size(); ++k) {
      if (members[k].size != blob.size || members[k].name != dest.path) continue;
      const std::string* h = member_hash(k);
      if (!h) return nullptr;
      if (*h == blob.hash) return &members[k];
      break;
    }
    for (size_t k = 0; k < members.size(); ++k) {
      if (members[k].size != blob.size) continue;
      const std::string* h = member_hash(k);
      if (!h) return nullptr;
      if (*h == blob.hash) return &members[k];
    }
    return nullptr;
  }

  Status read(const manifest::BundleMember& m, std::string& out) const {
    out.resize(static_cast<size_t>(m.size));
    return read_exact_at(fd_.fd, out.data(), m.size, m.offset);
  }

  // One destination of this bundle is finished; the last one closes it.
  void release() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard lock(mu_);
    fd_.reset();
  }

 private:
  // The hash of member `k`, computed once; none when it lies past the end or cannot be read.
  const std::string* member_hash(size_t k) {
    std::call_once(member_once_[k], [&] {
      const auto& m = bundle_.members[k];
      if (m.offset > size_ || m.size > size_ - m.offset) return;
      if (auto h = hash_range(fd_.fd, m.offset, m.size)) member_hash_[k] = std::move(*h);
    });
    return member_hash_[k].empty() ? nullptr : &member_hash_[k];
  }

  const Bundle& bundle_;
  std::mutex mu_;
  bool opened_ = false;
  bool usable_ = false;
  Fd fd_;
  uint64_t size_ = 0;
  std::atomic<size_t> users_{0};  // destinations of the current step still to come
  std::unique_ptr<std::once_flag[]> member_once_;
  std::vector<std::string> member_hash_;
};

// Asks the system to start writing a piece of a large file to the disk while the next piece is
// read, so that the flush at the end has less left to wait for. Only a hint: the flush before
// the file is read back and renamed is unchanged.
void start_writeback(int fd, uint64_t offset, uint64_t size) {
#ifdef __linux__
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)size;
#endif
}

// Store objects that a purge started by another blob could reach (by the digits of their name).
using SharedObjects = std::unordered_set<std::string_view>;

Attempt attempt_chunks(const fs::path& root, const Blob& blob, const SharedObjects& shared, const fs::path& tmp) {
  auto out = create_temp(tmp);
  if (!out) return Attempt::Redo;
  auto redo = [&] {
    out->reset();
    remove_quietly(tmp);
    return Attempt::Redo;
  };
  common::Blake3 hasher;
  uint64_t written = 0;
  for (const auto& chunk : *blob.chunks) {
    auto store = paths::cas_object_path(root, chunk);
    if (!store) return redo();
    Fd in(::open(store->c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return redo();
    auto bytes = read_whole(in.fd);
    if (!bytes) return redo();
    // A chunk that another blob's failure could purge is used only when it hashes to its name
    // (a purge deletes only objects that do not). A chunk of this blob alone needs no check:
    // this blob purges nothing when its bytes hash right.
    if (manifest::is_hash_text(chunk) && shared.contains(manifest::hash_hex(chunk)) &&
        manifest::hash_of(*bytes) != chunk)
      return redo();
    hasher.update(*bytes);
    if (!write_all(out->fd, bytes->data(), bytes->size())) return redo();
    start_writeback(out->fd, written, bytes->size());
    written += bytes->size();
  }
  if (!flush_and_close(*out, tmp) || digest_text(hasher) != blob.hash) return redo();
  return Attempt::Done;
}

Attempt attempt_bundle(const fs::path& root, BundleSource& src, const Blob& blob, const Destination& dest,
                       const fs::path& tmp) {
  if (!src.acquire(root)) return Attempt::Redo;
  const manifest::BundleMember* member = src.choose(blob, dest);
  std::string bytes;
  if (!member || !src.read(*member, bytes)) return Attempt::Redo;
  auto out = create_temp(tmp);
  if (!out) return Attempt::Redo;
  if (!write_all(out->fd, bytes.data(), bytes.size()) || !flush_and_close(*out, tmp)) {
    out->reset();
    remove_quietly(tmp);
    return Attempt::Redo;
  }
  return Attempt::Done;
}

// Everything of `assemble_one` but archives, where any failure answers Redo and leaves nothing
// behind but the folders a one-by-one run would have created too.
Attempt attempt_one(const fs::path& root, const SharedObjects& shared, BundleSource* src, const Blob& blob,
                    const Destination& dest) {
  if (!manifest::is_hash_text(blob.hash)) return Attempt::Redo;
  auto file = paths::resolve_parent_within(root, dest.path, /*create=*/true);
  if (!file) return Attempt::Redo;

  struct stat st;
  if (::lstat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto h = verify::hash_file(*file);
    if (h && *h == blob.hash) return Attempt::Done;
  }

  fs::path tmp = temp_path_for(*file);
  Attempt built = Attempt::Redo;
  if (blob.chunks)
    built = attempt_chunks(root, blob, shared, tmp);
  else if (blob.bundle && src)
    built = attempt_bundle(root, *src, blob, dest, tmp);
  if (built != Attempt::Done) return Attempt::Redo;

  auto on_disk = verify::hash_file(tmp);
  if (!on_disk || *on_disk != blob.hash) {
    remove_quietly(tmp);
    return Attempt::Redo;
  }
  (void)::chmod(tmp.c_str(), dest.mode & 0777);
  if (::lstat(file->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)::rmdir(file->c_str());
  if (::rename(tmp.c_str(), file->c_str()) != 0) {
    remove_quietly(tmp);
    return Attempt::Redo;
  }
  return Attempt::Done;
}

// ---- unpacking ----------------------------------------------------------------------------

struct TarRun {
  int status = 0;
  std::string err;
};

Result<TarRun> run_tar(const fs::path& archive, const fs::path& staging) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return os_fail(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return os_fail(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> fa_guard(
      &fa, [](posix_spawn_file_actions_t* p) { posix_spawn_file_actions_destroy(p); });
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::string a0 = "/usr/bin/tar", a1 = "-xpf", a2 = archive.string(), a3 = "-C", a4 = staging.string();
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  // The user's environment, less TAR_OPTIONS, which could add options (even a command to run)
  // to this fixed argument vector.
  std::vector<std::string> entries;
  auto snapshot = sys::environment::snapshot();
  for (const auto& e : snapshot.entries())
    if (!e.starts_with("TAR_OPTIONS=")) entries.push_back(e);
  sys::environment::Envp env(std::move(entries));
  pid_t pid;
  int rc = posix_spawn(&pid, "/usr/bin/tar", &fa, nullptr, argv, env.data());
  if (rc != 0) return os_fail(rc, fmt::format("spawn /usr/bin/tar to unpack {}", archive.string()));
  out_w.reset();
  err_w.reset();

  // Drain both outputs until they close; keep at most 64 KiB of the error output.
  TarRun run;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open_count;
        continue;
      }
      if (p.fd == err_r.fd && run.err.size() < 65536) run.err.append(buf, static_cast<size_t>(n));
    }
  }
  while (::waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) return os_fail(errno, fmt::format("waiting for /usr/bin/tar to unpack {}", archive.string()));
  }
  return run;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* abbrev = sigabbrev_np(WTERMSIG(status));
    return abbrev ? fmt::format("signal: {} (SIG{})", WTERMSIG(status), abbrev)
                  : fmt::format("signal: {}", WTERMSIG(status));
  }
  return fmt::format("wait status: {}", status);
}


bool is_within(const fs::path& inner, const fs::path& root) {
  const std::string& r = root.native();
  const std::string& i = inner.native();
  return i == r || (i.size() > r.size() && i.compare(0, r.size(), r) == 0 && i[r.size()] == '/');
}

// Looks at everything tar wrote, without following links.
Status check_staging(const fs::path& archive, const fs::path& staging) {
  std::error_code ec;
  fs::path real_staging = fs::canonical(staging, ec);
  if (ec) return common::fail(Error(ec.message()).context(fmt::format("resolving {}", staging.string())));
  auto refuse = [&](const fs::path& entry, std::string_view why) {
    return common::failf("unpack {} refused: {} {}", archive.string(), entry.lexically_relative(staging).string(), why);
  };
  for (const auto& top : fs::directory_iterator(staging, ec)) {
    std::string name = top.path().filename().string();
    if (name == paths::kCasDir || name == paths::kInstalledManifest)
      return refuse(top.path(), "is a name the launcher keeps for itself");
  }
  if (ec) return common::fail(Error(ec.message()).context(fmt::format("listing {}", staging.string())));
  fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec), end;
  if (ec) return common::fail(Error(ec.message()).context(fmt::format("listing {}", staging.string())));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    auto st = fs::symlink_status(p, ec);
    if (ec) return common::fail(Error(ec.message()).context(fmt::format("inspecting {}", p.string())));
    switch (st.type()) {
      case fs::file_type::regular:
      case fs::file_type::directory:
        break;
      case fs::file_type::symlink: {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return common::fail(Error(ec.message()).context(fmt::format("reading link {}", p.string())));
        if (target.is_absolute()) return refuse(p, fmt::format("is a link to the absolute path {}", target.string()));
        // Resolve through the real file system, links included, so a chain cannot step out.
        fs::path resolved = fs::weakly_canonical(p, ec);
        if (ec || !is_within(resolved, real_staging))
          return refuse(p, fmt::format("is a link that leads out of the archive ({})", target.string()));
        break;
      }
      default:
        return refuse(p, "is a device, fifo or socket");
    }
  }
  if (ec) return common::fail(Error(ec.message()).context(fmt::format("listing {}", staging.string())));
  return {};
}

}  // namespace

Status unpack_archive(const fs::path& archive) {
  fs::path parent = archive.parent_path();
  if (parent.empty()) return common::failf("archive {} has no parent directory", archive.string());
  fs::path staging = parent / fmt::format(".{}.brivane-untar", archive.filename().string());
  std::error_code ec;

  if (exists_nofollow(staging)) {
    fs::remove_all(staging, ec);  // never follows links
    if (ec) return common::fail(Error(ec.message()).context(fmt::format("clear stale staging {}", staging.string())));
  }
  fs::create_directories(staging, ec);
  if (ec) return common::fail(Error(ec.message()));

  TRY(TarRun run, run_tar(archive, staging));
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
    return common::failf("unpack {} failed: /usr/bin/tar exited {}: {}", archive.string(), describe_status(run.status),
                         common::text::trim_ascii(run.err));

  if (auto ok = check_staging(archive, staging); !ok) {
    fs::remove_all(staging, ec);
    return ok;
  }

  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return common::fail(Error(ec.message()));
  for (const auto& entry : entries) {
    fs::path target = parent / entry.filename();
    auto st = fs::symlink_status(target, ec);
    if (!ec && fs::exists(st)) {
      if (st.type() == fs::file_type::directory)
        fs::remove_all(target, ec);
      else
        fs::remove(target, ec);
      if (ec) return common::fail(Error(ec.message()).context(fmt::format("replace {}", target.string())));
    }
    if (::rename(entry.c_str(), target.c_str()) != 0)
      return os_fail(errno, fmt::format("publish {} → {}", entry.string(), target.string()));
  }
  fs::remove_all(staging, ec);
  return {};
}

std::vector<std::string> purge_corrupt_objects(const fs::path& install_root, const std::vector<std::string>& hashes) {
  std::vector<std::string> purged;
  for (const auto& hash : hashes) {
    if (!manifest::is_hash_text(hash)) continue;  // names no store file
    auto path = paths::cas_object_path(install_root, hash);
    if (!path) continue;
    auto h = verify::hash_file(*path);
    if (h && *h == hash) continue;
    if (::unlink(path->c_str()) != 0) continue;
    logging::warn(kLog, "cached chunk no longer matches its hash, purged for re-download",
                  {{"target", "game"}, {"chunk", hash}});
    purged.push_back(hash);
  }
  return purged;
}

namespace {

// fsync-bound work gains from more threads than processors.
size_t worker_count(size_t work) {
  size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::min(work, std::clamp<size_t>(4 * cpus, 16, 32));
}

// True when a folder on the way to one of the destinations is a symbolic link: two path texts
// could then name the same file, so the step keeps the manifest's order.
bool reaches_through_link(const fs::path& root, std::span<const Destination* const> dests,
                          const assemble_plan::Step& step) {
  std::unordered_set<std::string> seen;
  for (const auto& group : step.groups) {
    for (size_t i : group) {
      std::string_view path = dests[i]->path;
      if (!paths::check_destination(path)) continue;
      // Every folder on the way: the text up to each "/" (the last piece is the file itself).
      for (size_t end = path.find('/'); end != std::string_view::npos; end = path.find('/', end + 1)) {
        if (end == 0 || path[end - 1] == '/') continue;  // empty pieces add nothing
        std::string rel(path.substr(0, end));
        if (!seen.insert(rel).second) continue;
        struct stat st;
        if (::lstat(paths::destination_abs(root, rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
      }
    }
  }
  return false;
}

}  // namespace

Status assemble_all(const fs::path& install_root, const manifest::Manifest& m, manifest::Platform platform) {
  std::unordered_map<std::string_view, const Bundle*> bundles;
  for (const auto& b : m.bundles) bundles.try_emplace(b.hash, &b);

  // Every destination of the platform, in the order a one-by-one run tries them.
  std::vector<const Blob*> blob_of;
  std::vector<const Destination*> dests;
  std::vector<assemble_plan::Target> targets;
  for (const auto& blob : m.blobs) {
    for (const auto& dest : blob.destinations) {
      if (dest.platform != platform) continue;
      blob_of.push_back(&blob);
      dests.push_back(&dest);
      targets.push_back({dest.path, static_cast<bool>(paths::check_destination(dest.path)), is_archive(dest.path)});
    }
  }

  // Objects named by the chunk lists of two different blobs, or both a chunk and a bundle.
  SharedObjects shared;
  {
    std::unordered_map<std::string_view, const Blob*> first_user;
    const Blob* last = nullptr;
    for (const Blob* blob : blob_of) {
      if (blob == last) continue;  // the next destination of the same blob
      last = blob;
      if (blob->chunks) {
        for (const auto& chunk : *blob->chunks) {
          auto [it, fresh] = first_user.try_emplace(manifest::hash_hex(chunk), blob);
          if (!fresh && it->second != blob) shared.insert(it->first);
        }
      } else if (blob->bundle) {
        shared.insert(manifest::hash_hex(*blob->bundle));
      }
    }
    for (auto it = shared.begin(); it != shared.end();)  // bundles matter only as chunks
      it = first_user.contains(*it) ? std::next(it) : shared.erase(it);
  }

  std::vector<std::optional<Error>> outcome(dests.size());
  auto run_in_order = [&](size_t i) {
    auto r = assemble_one(install_root, bundles, *blob_of[i], *dests[i]);
    if (!r) outcome[i] = std::move(r.error());
  };

  for (const auto& step : assemble_plan::schedule(targets)) {
    if (!step.parallel || step.groups.size() < 2 || reaches_through_link(install_root, dests, step)) {
      std::vector<size_t> order;
      for (const auto& group : step.groups) order.insert(order.end(), group.begin(), group.end());
      std::sort(order.begin(), order.end());
      for (size_t i : order) run_in_order(i);
      continue;
    }

    // The bundles this step cuts members from, each with its number of destinations.
    std::deque<BundleSource> sources;
    std::unordered_map<const Bundle*, BundleSource*> source_of;
    std::vector<BundleSource*> source(dests.size(), nullptr);
    for (const auto& group : step.groups) {
      for (size_t i : group) {
        const Blob& blob = *blob_of[i];
        if (blob.chunks || !blob.bundle) continue;
        auto it = bundles.find(*blob.bundle);
        if (it == bundles.end()) continue;
        auto [at, fresh] = source_of.try_emplace(it->second, nullptr);
        if (fresh) at->second = &sources.emplace_back(*it->second);
        at->second->add_user();
        source[i] = at->second;
      }
    }

    // Groups are taken in order; within a group, the first destination put back puts back all
    // those after it, so they keep their order behind it.
    std::vector<char> redo(dests.size(), 0);
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t g; (g = next.fetch_add(1, std::memory_order_relaxed)) < step.groups.size();) {
        bool put_back = false;
        for (size_t i : step.groups[g]) {
          if (!put_back) {
            try {
              put_back = attempt_one(install_root, shared, source[i], *blob_of[i], *dests[i]) == Attempt::Redo;
            } catch (...) {  // e.g. out of memory: the one-by-one run reports it
              put_back = true;
            }
          }
          redo[i] = put_back;
          if (source[i]) source[i]->release();
        }
      }
    };
    {
      std::vector<std::jthread> pool;
      size_t threads = worker_count(step.groups.size());
      pool.reserve(threads - 1);
      try {
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
      } catch (const std::system_error&) {
        // No more threads to be had: the ones started (and this one) share the work.
      }
      work();
    }  // joins

    std::vector<size_t> later;
    for (const auto& group : step.groups)
      for (size_t i : group)
        if (redo[i]) later.push_back(i);
    std::sort(later.begin(), later.end());
    for (size_t i : later) run_in_order(i);
  }

  std::vector<std::pair<std::string, Error>> failures;
  for (size_t i = 0; i < dests.size(); ++i)
    if (outcome[i]) failures.emplace_back(dests[i]->path, std::move(*outcome[i]));
  if (failures.empty()) return {};

  std::string list;
  for (size_t i = 0; i < failures.size() && i < kMaxListed; ++i) {
    if (i) list += "; ";
    list += failures[i].first;
    list += ": ";
    list += failures[i].second.chain();
  }
  if (failures.size() > kMaxListed) list = fmt::format("{}; and {} more", list, failures.size() - kMaxListed);
  return common::failf("{} file(s) could not be materialized: {}", failures.size(), list);
}

}  // namespace game::assemble
