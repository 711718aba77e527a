/*
 * Writes a file by filling a temporary beside the target and renaming it into place, so the
 * target's name leads to the old content until the rename. The calls run create, write, optional
 * flush, then commit, which closes, syncs and renames, or detach, which leaves the temporary under
 * its own name. One flag, done_, marks that the object no longer owns a temporary; until it is
 * set, a failed close or rename, or the destructor, removes that file.
 */
#include "common/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace common {

namespace fs = std::filesystem;

namespace {

// Where the new file goes: the target itself, or for WriteThrough the file its links name.
fs::path resolve_target(const fs::path& target, AtomicFile::Links links) {
  if (links != AtomicFile::Links::WriteThrough) return target;
  std::error_code ec;
  fs::path p = target;
  // The hop limit ends a cycle of links. A dangling link resolves to the missing path it names, so
  // the file is created there.
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(p, ec)); ++hops) {
    fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative link counts from the folder holding it: "conf/a" pointing to "../b" gives
    // "conf/../b".
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

// The name `path` has in `folder` (its file name) when a folder is given, else the path itself
// relative to the working folder.
struct Place {
  int dir;
  const char* name;
};
// The name points into `path`, which must outlive the result. With a folder, "out/a.bin" becomes
// "a.bin" and the "out" part is ignored, so the descriptor alone decides the location.
Place place_of(const Fd& folder, const fs::path& path) {
  if (!folder) return {AT_FDCWD, path.c_str()};
  const size_t slash = path.native().rfind('/');
  return {folder.get(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1)};
}

Result<Fd> open_temp(const Fd& folder, const fs::path& tmp, mode_t mode, bool readable) {
  // O_EXCL makes the open fail on an existing name, links included, so the bytes always go into a
  // newly made file.
  const int flags = (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const Place at = place_of(folder, tmp);
  int fd = retry_eintr([&] { return ::openat(at.dir, at.name, flags, mode); });
  if (fd < 0 && errno == EEXIST) {
    // A temporary left by an interrupted write (or anything planted at its name): unlink
    // removes the name itself, never what a link points to.
    if (::unlinkat(at.dir, at.name, 0) != 0 && errno != ENOENT) return fail(last_os_error());
    // Tried once more only: if the name has reappeared since the unlink, EEXIST goes to the
    // caller.
    fd = retry_eintr([&] { return ::openat(at.dir, at.name, flags, mode); });
  }
  if (fd < 0) return fail(last_os_error());
  return Fd(fd);
}

// A copy of the caller's folder descriptor, which may be closed before this file is done.
Result<Fd> own_copy(const Fd* folder) {
  // An empty Fd is no error here: place_of takes it to mean the working folder.
  if (!folder) return Fd();
  int fd = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  return Fd(fd);
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const fs::path& target, Options opts) {
  // With a folder given, links are not followed, whatever opts.links says.
  fs::path real = opts.folder ? target : resolve_target(target, opts.links);
  // The temporary shares the target's folder, since a rename cannot cross file systems: "a.json"
  // is written as "a.json.tmp" unless a name is given.
  fs::path tmp = real.parent_path() /
                 (opts.temp_name ? fs::path(*opts.temp_name) : fs::path(real.filename().string() + ".tmp"));
  auto not_created = [&](Error e) {
    if (opts.bare_errors) return fail(std::move(e));
    return fail(std::move(e).context(fmt::format("writing {}", tmp.string())));
  };
  auto folder = own_copy(opts.folder);
  if (!folder) return not_created(std::move(folder.error()));
  auto fd = open_temp(*folder, tmp, opts.mode, opts.readable);
  if (!fd) return not_created(std::move(fd.error()));
  return AtomicFile(std::move(real), std::move(tmp), std::move(*folder), std::move(*fd), opts);
}

std::unexpected<Error> AtomicFile::failure(Error e, Step step) const {
  if (bare_errors_) return fail(std::move(e));
  switch (step) {
    case Step::Write: return fail(std::move(e).context(fmt::format("writing {}", tmp_.string())));
    case Step::Flush: return fail(std::move(e).context(fmt::format("flushing {}", tmp_.string())));
    case Step::Rename:
      return fail(std::move(e).context(fmt::format("renaming {} to {}", tmp_.string(), target_.string())));
  }
  return fail(std::move(e));
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : target_(std::move(o.target_)), tmp_(std::move(o.tmp_)), folder_(std::move(o.folder_)), fd_(std::move(o.fd_)),
      bare_errors_(o.bare_errors_), sync_folder_(o.sync_folder_), flushed_(o.flushed_), done_(o.done_) {
  // The source gives up the temporary; otherwise its destructor would unlink the file this object
  // is still writing.
  o.done_ = true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Must come before the members are overwritten: it needs the old folder_ and tmp_ to remove
    // the old temporary.
    discard();
    target_ = std::move(o.target_);
    tmp_ = std::move(o.tmp_);
    folder_ = std::move(o.folder_);
    fd_ = std::move(o.fd_);
    bare_errors_ = o.bare_errors_;
    sync_folder_ = o.sync_folder_;
    flushed_ = o.flushed_;
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  const Place at = place_of(folder_, tmp_);
  ::unlinkat(at.dir, at.name, 0);
}

Status AtomicFile::write(std::string_view bytes) {
  if (done_) return fail(fmt::format("writing {}: already finished", tmp_.string()));
  // Cleared before the write, so even a partly failed one makes close() sync again.
  flushed_ = false;
  if (auto r = fd_.write_all(bytes); !r) return failure(std::move(r.error()), Step::Write);
  return {};
}

Status AtomicFile::flush() {
  if (done_) return fail(fmt::format("writing {}: already finished", tmp_.string()));
  if (auto r = fd_.sync(); !r) return failure(std::move(r.error()), Step::Flush);
  flushed_ = true;
  return {};
}

Status AtomicFile::close() {
  if (done_) return fail(fmt::format("writing {}: already finished", tmp_.string()));
  // Already closed: succeeding here lets commit() follow an explicit close().
  if (!fd_) return {};
  // The sync is skipped when nothing was written since the last flush(). It precedes the rename so
  // that the new name does not reach the disk ahead of its data.
  Status closed = flushed_ ? Status{} : fd_.sync();
  if (closed) closed = fd_.close();
  if (!closed) {
    Error e = std::move(closed.error());
    discard();
    return failure(std::move(e), Step::Flush);
  }
  return {};
}

Status AtomicFile::commit() {
  TRY_STATUS(close());
  const Place from = place_of(folder_, tmp_), to = place_of(folder_, target_);
  if (::renameat(from.dir, from.name, to.dir, to.name) != 0) {
    // Taken before discard(), whose system calls may overwrite errno.
    Error e = last_os_error();
    discard();
    return failure(std::move(e), Step::Rename);
  }
  done_ = true;
  // Makes the rename itself durable. The new file is already in place, so a failure here is not
  // reported.
  if (sync_folder_) sync_folder();
  return {};
}

void AtomicFile::sync_folder() const {
  if (!folder_) return sync_dir(target_.parent_path());
  // The folder is held O_PATH, which cannot be flushed: the folder itself, opened through it.
  int fd = ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// Closes without syncing and hands the temporary to the caller, who must then rename or remove it.
Result<fs::path> AtomicFile::detach() {
  if (done_) return fail(fmt::format("writing {}: already finished", tmp_.string()));
  if (Status closed = fd_ ? fd_.close() : Status{}; !closed) {
    Error e = std::move(closed.error());
    discard();
    return failure(std::move(e), Step::Flush);
  }
  done_ = true;
  return tmp_;
}

Status write_atomic(const fs::path& target, std::string_view bytes, AtomicFile::Options opts) {
  TRY(AtomicFile f, AtomicFile::create(target, std::move(opts)));
  // On an early return the destructor of `f` removes the temporary.
  TRY_STATUS(f.write(bytes));
  return f.commit();
}

}  // namespace common
