#include "common/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#ifdef __linux__
#include <linux/openat2.h>
#endif

#include "common/text.hpp"

namespace common {

namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kTries = 8;

std::atomic<bool> openat2_on{true};

// The whole walk in one call: -1 with errno as openat2 sets it, or ENOSYS when the kernel (or a
// seccomp filter in front of it) does not offer it.
int openat2_folder(int root, const std::string& rel) {
#if defined(__linux__) && defined(SYS_openat2)
  if (!openat2_on.load(std::memory_order_relaxed)) return errno = ENOSYS, -1;
  struct open_how how {};
  how.flags = static_cast<uint64_t>(O_PATH | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = retry_eintr([&] { return static_cast<int>(::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how)); });
  // EPERM is how some container filters refuse system calls they do not know.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) openat2_on.store(false);
  return fd;
#else
  (void)root, (void)rel;
  return errno = ENOSYS, -1;
#endif
}

std::unexpected<BeneathError> stop(BeneathError::Kind kind, std::string at, int err = 0, bool making = false) {
  BeneathError e;
  e.kind = kind;
  e.at = std::move(at);
  e.making = making;
  if (err) e.error = last_os_error(err);
  return std::unexpected(std::move(e));
}

// Why `name` in `dir` could not be opened as a folder, told without following it; none when it
// is a folder now (it changed since: the open is tried again).
std::optional<BeneathError> judge(int dir, const std::string& name, const std::string& at, int err) {
  BeneathError e;
  e.at = at;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    e.kind = S_ISLNK(st.st_mode) ? BeneathError::Kind::Link : BeneathError::Kind::NotFolder;
  } else if (errno == ENOENT) {
    e.kind = BeneathError::Kind::Missing;
  } else {
    e.error = last_os_error(err);
  }
  return e;
}

// The pieces of `rel` joined by single "/", or nothing when one of them is "." or "..".
std::optional<std::string> clean(std::string_view rel) {
  std::string out;
  for (std::string_view piece : text::split(rel, '/', text::Empty::Skip)) {
    if (piece == "." || piece == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out.append(piece);
  }
  return out;
}

// One piece at a time, each opened relative to the one before and never through a link.
BeneathResult<BeneathFolder> walk(const Fd& root, const std::string& rel, bool create) {
  BeneathFolder out;
  int dir = root.get();
  for (std::string_view piece : text::split(rel, '/', text::Empty::Skip)) {
    const std::string name(piece);
    std::string at(rel.data(), piece.data() + piece.size());  // the path through this piece
    // A piece that another process keeps changing is given a few tries to hold still.
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
      out.made = false;
      fd = retry_eintr([&] { return ::openat(dir, name.c_str(), kFolderFlags); });
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir, name.c_str(), 0777) == 0)
          out.made = true;
        else if (errno != EEXIST)
          return stop(BeneathError::Kind::System, std::move(at), errno, /*making=*/true);
        fd = retry_eintr([&] { return ::openat(dir, name.c_str(), kFolderFlags); });
      }
      if (fd >= 0) break;
      const int err = errno;
      std::optional<BeneathError> why = judge(dir, name, at, err);
      if (!why && attempt < kTries) continue;
      if (!why) return stop(BeneathError::Kind::System, std::move(at), err);
      return std::unexpected(std::move(*why));
    }
    out.fd.reset(fd);
    dir = fd;
  }
  if (!out.fd) {  // the root itself
    int fd = retry_eintr([&] { return ::openat(root.get(), ".", kFolderFlags); });
    if (fd < 0) return stop(BeneathError::Kind::System, "", errno);
    out.fd.reset(fd);
  }
  return out;
}

}  // namespace

void use_openat2(bool on) { openat2_on.store(on); }

Result<Fd> open_root(const std::string& path) { return Fd::open(path, O_PATH | O_DIRECTORY); }

BeneathResult<BeneathFolder> open_folder_beneath(const Fd& root, std::string_view rel, bool create) {
  const std::optional<std::string> pieces = clean(rel);
  if (!pieces) {
    BeneathError e;
    e.at = std::string(rel);
    e.error = Error("a \".\" or \"..\" piece");
    return std::unexpected(std::move(e));
  }
  if (!pieces->empty()) {
    int fd = openat2_folder(root.get(), *pieces);
    if (fd >= 0) return BeneathFolder{Fd(fd), false};
  }
  // No openat2, or it stopped: the walk makes what is missing and tells where it stopped.
  return walk(root, *pieces, create);
}

}  // namespace common
