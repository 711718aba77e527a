// One owner for a file descriptor, and the EINTR-safe I/O loops written once.
//
// Errors carry the system's text only ("No such file or directory (os error 2)"); the caller
// adds what it was doing with `.context(...)`.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }

  // Opens `path` with `flags` (O_CLOEXEC is always added).
  static Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() noexcept {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the current descriptor (errors ignored) and owns `fd`.
  void reset(int fd = -1) noexcept;
  // Closes and reports the close error (a write error can surface only here on some systems).
  Status close();

  Result<struct stat> stat() const;
  // Writes every byte (short writes and EINTR retried).
  Status write_all(std::string_view bytes) const;
  // Reads up to `len` bytes, stopping only at end of file; answers the count read.
  Result<size_t> read_full(void* buf, size_t len) const;
  // Reads to end of file; fails with "file is larger than {cap} bytes" beyond `cap`.
  Result<std::string> read_all(size_t cap = SIZE_MAX) const;
  // Reads up to `len` bytes at `offset`, stopping only at end of file; answers the count read.
  Result<size_t> pread_full(void* buf, size_t len, uint64_t offset) const;
  // The same, for a file whose size was last seen to be `size`: a read that stops short right
  // there is taken as the end, without one more read to find it (a file that changed size
  // meanwhile is read on to its new end).
  Result<size_t> pread_full(void* buf, size_t len, uint64_t offset, uint64_t size) const;
  // Reads exactly `len` bytes at `offset`; end of file first is "unexpected end of file".
  Status pread_exact(void* buf, size_t len, uint64_t offset) const;
  // Writes every byte at `offset`.
  Status pwrite_all(std::string_view bytes, uint64_t offset) const;
  Status sync() const;

 private:
  int fd_ = -1;
};

// Writes every byte to a descriptor this code does not own (standard error, say).
Status write_all(int fd, std::string_view bytes);

// Runs a system call again while it fails with EINTR.
template <class F>
auto retry_eintr(F&& call) {
  for (;;) {
    auto r = call();
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

// Opens a file for reading that must be a regular file: non-blocking open (a FIFO cannot hang
// it), O_NOFOLLOW when `follow_links` is false, then fstat on the descriptor. A folder is the
// system's "Is a directory" (what reading it would answer); anything else is "not a regular
// file".
Result<Fd> open_regular(const std::filesystem::path& path, bool follow_links = true);
// The check of open_regular, for a descriptor already open (with O_NONBLOCK, so that opening
// a FIFO could not hang; reads of a regular file ignore the flag).
Status expect_regular(const Fd& fd);
// The same check, answering the descriptor's metadata.
Result<struct stat> regular_stat(const Fd& fd);
// open_regular, then the whole file read within its size and `cap`.
Result<std::string> read_regular(const std::filesystem::path& path, size_t cap, bool follow_links = true);

// Creates or truncates `path` and writes the bytes there, without a temporary and without a
// flush to the disk (for files that are only ever written whole by one run, and read after).
Status write_in_place(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Flushes a folder's entries after a rename into it; errors are ignored (some file systems
// refuse fsync on folders).
void sync_dir(const std::filesystem::path& dir);

// Flushes everything written to the file system that holds `path` (a file or a folder): one
// flush for many files written without their own. The error is the system's text.
Status sync_filesystem(const std::filesystem::path& path);

}  // namespace common
