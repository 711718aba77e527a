/*
 * Writes files through one shared open, write and close path. replace adds a flush and a rename
 * over the target, while write_in_place goes straight to the path and does not flush.
 */
#include "fsio.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace fsio {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure.
  int close() {
    const int r = ::close(fd_);
    // Cleared even when the close fails, so the destructor cannot close a number that may already
    // belong to another file.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

common::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::os_error(errno));
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

common::Status write_pieces(const fs::path& path, std::span<const std::string_view> pieces, bool flush) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return common::fail(common::os_error(errno));
  for (std::string_view piece : pieces) TRY_STATUS(write_all(fd.get(), piece));
  // Flushed before the rename, so that after a crash the target's name does not stand for content
  // that never reached the disk.
  if (flush && ::fsync(fd.get()) != 0) return common::fail(common::os_error(errno));
  if (fd.close() != 0) return common::fail(common::os_error(errno));
  return {};
}

}  // namespace

common::Status replace(const fs::path& target, const fs::path& tmp, std::span<const std::string_view> pieces) {
  if (auto st = write_pieces(tmp, pieces, true); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // rename works only within one file system, so `tmp` must be on the target's.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return common::fail(common::os_error(err));
  }
  return {};
}

common::Status write_in_place(const fs::path& path, std::string_view bytes) {
  return write_pieces(path, std::span<const std::string_view>(&bytes, 1), false);
}

}  // namespace fsio
