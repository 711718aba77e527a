#include "common/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>

namespace common {

namespace {

Error last_os_error() { return Error(os_error(errno)); }

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int poll_millis(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms < 0) return 0;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `fd` is readable. False on time-out.
Result<bool> wait_readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int n = retry_eintr([&] { return ::poll(&p, 1, poll_millis(timeout)); });
  if (n < 0) return fail(last_os_error());
  return n > 0;
}

}  // namespace

// ---- stream --------------------------------------------------------------------------------

Result<std::optional<size_t>> TcpStream::read_some(void* buf, size_t len, std::chrono::milliseconds timeout) const {
  TRY(bool ready, wait_readable(fd_.get(), timeout));
  if (!ready) return std::optional<size_t>{};
  ssize_t n = retry_eintr([&] { return ::recv(fd_.get(), buf, len, MSG_DONTWAIT); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>{};
    return fail(last_os_error());
  }
  return std::optional<size_t>(static_cast<size_t>(n));
}

Status TcpStream::write_all(std::string_view bytes) const {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = retry_eintr([&] { return ::send(fd_.get(), p, left, MSG_NOSIGNAL); });
    if (n < 0) return fail(last_os_error());
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Status TcpStream::set_send_timeout(std::chrono::milliseconds timeout) const {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(last_os_error());
  return {};
}

void TcpStream::shutdown_write() const {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

// ---- listener ------------------------------------------------------------------------------

Result<TcpListener> TcpListener::bind_loopback(uint16_t port, int backlog) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(last_os_error());
  sockaddr_in a = loopback_address(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return fail(last_os_error());
  if (::listen(fd.get(), backlog) != 0) return fail(last_os_error());
  return TcpListener(std::move(fd));
}

Result<uint16_t> TcpListener::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(last_os_error());
  return ntohs(a.sin_port);
}

Result<std::optional<TcpStream>> TcpListener::accept(std::chrono::milliseconds timeout) const {
  TRY(bool ready, wait_readable(fd_.get(), timeout));
  if (!ready) return std::optional<TcpStream>{};
  int c = retry_eintr([&] { return ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC); });
  if (c < 0) {
    // The connection went away between poll and accept, or the peer reset it.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO)
      return std::optional<TcpStream>{};
    return fail(last_os_error());
  }
  return std::optional<TcpStream>(TcpStream(Fd(c)));
}

Result<TcpStream> connect_loopback(uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error());
  sockaddr_in a = loopback_address(port);
  int r = retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a); });
  if (r != 0) return fail(last_os_error());
  return TcpStream(std::move(fd));
}

}  // namespace common
