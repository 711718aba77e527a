/*
 * Opens, reads, writes and syncs files through descriptors, looping where the system may move
 * fewer bytes than asked. open_regular opens first and checks the type on the open descriptor, so
 * the file checked is the file used; read_regular adds a size limit and hands over to read_all.
 * Failures come back as errors built from errno, except in sync_dir, which reports nothing.
 */
#include "common/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace common {

namespace fs = std::filesystem;

Result<Fd> Fd::open(const fs::path& path, int flags, mode_t mode) {
  int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return fail(last_os_error());
  return Fd(fd);
}

// An error from closing the old descriptor is dropped here; close() reports it. Do not pass the
// descriptor already held, as it would be closed and then kept.
void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Fd::close() {
  int fd = release();
  // EINTR counts as closed: Linux has freed the number by then, and a second close could hit a
  // descriptor another thread has just opened.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(last_os_error());
  return {};
}

Result<struct stat> Fd::stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(last_os_error());
  return st;
}

Status Fd::write_all(std::string_view bytes) const { return common::write_all(fd_, bytes); }

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = retry_eintr([&] { return ::write(fd, p, left); });
    if (n < 0) return fail(last_os_error());
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status Fd::pwrite_all(std::string_view bytes, uint64_t offset) const {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = retry_eintr([&] { return ::pwrite(fd_, p, left, static_cast<off_t>(offset)); });
    if (n < 0) return fail(last_os_error());
    p += n;
    offset += static_cast<uint64_t>(n);
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<size_t> Fd::read_full(void* buf, size_t len) const {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = retry_eintr([&] { return ::read(fd_, p + got, len - got); });
    if (n < 0) return fail(last_os_error());
    // End of file is no error here: the caller sees it as a count below len.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<std::string> Fd::read_all(size_t cap) const {
  // Read in place into the string, sized from the file when it has a size (one byte more, to
  // see the end), grown as it fills otherwise.
  struct stat st {};
  size_t room = 1 << 16;
  // A 100-byte file under a cap of 1000 gets 101 bytes of room: one read can take all 100, and the
  // next, into the spare byte, returns 0 without growing the string.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    room = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap)) + 1;
  std::string out(room, '\0');
  size_t got = 0;
  for (;;) {
    // A full string must grow before the read, since a read of zero bytes returns 0 and would pass
    // for the end of the file.
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = retry_eintr([&] { return ::read(fd_, out.data() + got, out.size() - got); });
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // Tested after the read, so exactly cap bytes pass and one more fails.
    if (got > cap) return failf("file is larger than {} bytes", cap);
  }
  out.resize(got);
  return out;
}

Result<size_t> Fd::pread_full(void* buf, size_t len, uint64_t offset) const {
  return pread_full(buf, len, offset, UINT64_MAX);
}

Result<size_t> Fd::pread_full(void* buf, size_t len, uint64_t offset, uint64_t size) const {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = retry_eintr([&] { return ::pread(fd_, p + got, len - got, static_cast<off_t>(offset + got)); });
    if (n < 0) return fail(last_os_error());
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // Saves the last pread that would only return 0. With size 100, offset 90 and len 20, the
    // first 10 bytes reach 100 and the loop ends.
    if (got < len && offset + got == size) break;
  }
  return got;
}

Status Fd::pread_exact(void* buf, size_t len, uint64_t offset) const {
  TRY(size_t got, pread_full(buf, len, offset));
  if (got < len) return fail("unexpected end of file");
  return {};
}

Status Fd::sync() const {
  if (::fsync(fd_) != 0) return fail(last_os_error());
  return {};
}

Result<struct stat> regular_stat(const Fd& fd) {
  TRY(struct stat st, fd.stat());
  if (S_ISDIR(st.st_mode)) return fail(last_os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return st;
}

Status expect_regular(const Fd& fd) {
  TRY(struct stat st, regular_stat(fd));
  (void)st;
  return {};
}

Result<Fd> open_regular(const fs::path& path, bool follow_links) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which
  // expect_regular then refuses. O_NOFOLLOW concerns the last component only; links in earlier
  // folders are still followed.
  int flags = O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
  TRY(Fd fd, Fd::open(path, flags));
  TRY_STATUS(expect_regular(fd));
  // Reads of a regular file never block; clear the flag so later users see a plain descriptor.
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> read_regular(const fs::path& path, size_t cap, bool follow_links) {
  TRY(Fd fd, open_regular(path, follow_links));
  TRY(struct stat st, fd.stat());
  // Refuses a large file before reading any of it; read_all applies the cap again because the file
  // may grow meanwhile.
  if (static_cast<uint64_t>(st.st_size) > cap) return failf("file is larger than {} bytes", cap);
  return fd.read_all(cap);
}

Status write_in_place(const fs::path& path, std::string_view bytes, mode_t mode) {
  TRY(Fd fd, Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  TRY_STATUS(fd.write_all(bytes));
  // Closed explicitly because some file systems report a failed write only at close. The file was
  // truncated at the start, so a failure on the way leaves it incomplete.
  return fd.close();
}

Status sync_filesystem(const fs::path& path) {
  TRY(Fd fd, Fd::open(path, O_RDONLY | O_NONBLOCK));
#ifdef __linux__
  if (::syncfs(fd.get()) != 0) return fail(last_os_error());
#else
  ::sync();
#endif
  return {};
}

void sync_dir(const fs::path& dir) {
  // The parent path of a bare file name is empty, which stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace common
