#include "common/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace common::files {

namespace {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(os_error(errno)).context(fmt::format("writing {}", path.string())));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}
}  // namespace

Result<std::string> read_file(const fs::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(Error(os_error(errno)).context(fmt::format("reading {}", path.string())));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(os_error(errno)).context(fmt::format("reading {}", path.string())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status fsync_fd(int fd, const fs::path& for_error) {
  if (::fsync(fd) != 0)
    return fail(Error(os_error(errno)).context(fmt::format("flushing {}", for_error.string())));
  return {};
}

void fsync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

Status write_in_place(const fs::path& path, std::string_view bytes, unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return fail(Error(os_error(errno)).context(fmt::format("writing {}", path.string())));
  TRY_STATUS(write_all(f.fd, bytes, path));
  TRY_STATUS(fsync_fd(f.fd, path));
  if (::close(f.release()) != 0)
    return fail(Error(os_error(errno)).context(fmt::format("writing {}", path.string())));
  return {};
}

Status write_replace(const fs::path& target, const fs::path& tmp, std::string_view bytes, unsigned mode) {
  if (auto r = write_in_place(tmp, bytes, mode); !r) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return r;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(Error(os_error(err)).context(fmt::format("renaming {} to {}", tmp.string(), target.string())));
  }
  fsync_dir(target.parent_path());
  return {};
}

Status write_atomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  fs::path tmp = target;
  tmp += ".tmp";
  return write_replace(target, tmp, bytes, mode);
}

}  // namespace common::files
