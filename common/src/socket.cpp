/*
 * Opens and uses IPv4 TCP connections on loopback, and asks the kernel which user owns the far end
 * of one. A listener from bind_loopback yields streams through accept; connect_loopback makes the
 * opposite end. Reads and accepts wait in wait_readable first, and running out of time comes back
 * as an empty optional inside a successful Result, apart from real failures. For peer_uid, a
 * stream's two endpoints are read, swapped and looked up over a netlink socket.
 */
#include "common/socket.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace common {

namespace {

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A negative wait becomes 0, because poll takes a negative number as no limit. The cap serves the
// same end: 3000000000 ms cast to int would turn negative and wait forever, so it becomes
// 2147483647.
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
  // A hang-up or socket error also counts as ready, so true means that the next recv or accept has
  // something to report, not that bytes have come.
  return n > 0;
}

Result<Endpoint> endpoint_of(int fd, bool remote) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int rc = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                  : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return fail(last_os_error());
  if (a.sin_family != AF_INET) return fail("not an IPv4 socket");
  // The address stays in network order and the port alone is turned to host order;
  // diagnose_tcp_socket relies on this when it fills its request.
  return Endpoint{a.sin_addr.s_addr, ntohs(a.sin_port)};
}

// The kernel's answer about the socket whose own end is `local` and whose other end is
// `remote`: its diagnostics message, or none when no such socket exists.
Result<std::optional<inet_diag_msg>> diagnose_tcp_socket(const Endpoint& local, const Endpoint& remote) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return fail(last_os_error().context("opening a socket diagnostics channel"));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  ask.request.id.idiag_sport = htons(local.port);
  ask.request.id.idiag_dport = htons(remote.port);
  ask.request.id.idiag_src[0] = local.addr;
  ask.request.id.idiag_dst[0] = remote.addr;
  // The socket's cookie is not known here, so this value has the kernel match on addresses and
  // ports alone.
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (retry_eintr([&] {
        return ::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
      }) < 0)
    return fail(last_os_error().context("asking the kernel about a socket"));
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = retry_eintr([&] { return ::recv(nl.get(), buf, sizeof buf, 0); });
  if (n < 0) return fail(last_os_error().context("reading the kernel's answer about a socket"));
  auto len = static_cast<unsigned>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      // Errors arrive as negative errno values. ENOENT is an ordinary answer, no such socket, so
      // it is not reported as a failure.
      if (e->error == -ENOENT) return std::optional<inet_diag_msg>{};
      return fail(last_os_error(-e->error).context("asking the kernel about a socket"));
    }
    // The length is checked before the copy, so a message too short for the record is passed over.
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      inet_diag_msg m;
      std::memcpy(&m, NLMSG_DATA(h), sizeof m);
      return std::optional<inet_diag_msg>(m);
    }
  }
  return fail("the kernel's answer about a socket could not be read");
}

}  // namespace

std::string Endpoint::text() const {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port);
}

// One send may take part of the bytes: if it accepts 4 of 10, the loop goes on with the other 6.
// After a failure some bytes may already have gone out. MSG_NOSIGNAL makes a closed connection an
// error here instead of a SIGPIPE that could end the process.
Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n < 0) return fail(last_os_error());
    if (n == 0) return fail("the stream accepted no bytes");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::optional<uid_t>> peer_uid(const TcpStream& conn) {
  TRY(Endpoint us, conn.local_endpoint());
  TRY(Endpoint them, conn.remote_endpoint());
  // The ends are swapped because the peer's own socket is wanted: what is remote for us is local
  // for it. The kernel can find it when the peer runs on this machine.
  TRY(std::optional<inet_diag_msg> peer, diagnose_tcp_socket(them, us));
  if (!peer) return std::optional<uid_t>{};
  // A socket in TIME_WAIT (or a connection still in its handshake) is a kernel record with
  // no owner; it is listed with uid 0, which must not pass for root. An orphan (closed by its
  // owner, no inode) is listed as root by older kernels too.
  constexpr uint8_t kRequestSocket = 12;  // the kernel's TCP_NEW_SYN_RECV
  if (peer->idiag_state == TCP_TIME_WAIT || peer->idiag_state == kRequestSocket) return std::optional<uid_t>{};
  if (peer->idiag_inode == 0 && peer->idiag_uid == 0) return std::optional<uid_t>{};
  return std::optional<uid_t>(static_cast<uid_t>(peer->idiag_uid));
}

// An unknown owner counts as a different user.
bool same_user(const std::optional<uid_t>& uid) { return uid && *uid == ::geteuid(); }

// ---- stream --------------------------------------------------------------------------------

Result<std::optional<size_t>> TcpStream::read_some(void* buf, size_t len, std::chrono::milliseconds timeout) const {
  TRY(bool ready, wait_readable(fd_.get(), timeout));
  if (!ready) return std::optional<size_t>{};
  // The data can be gone again by now; MSG_DONTWAIT then gives EAGAIN, answered like a time-out,
  // instead of blocking past the limit.
  ssize_t n = retry_eintr([&] { return ::recv(fd_.get(), buf, len, MSG_DONTWAIT); });
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>{};
    return fail(last_os_error());
  }
  // Zero means that the peer has finished sending (or that len was 0), unlike the empty optional
  // of a time-out.
  return std::optional<size_t>(static_cast<size_t>(n));
}

Status TcpStream::write_all(std::string_view bytes) const { return send_all(fd_.get(), bytes); }

Result<Endpoint> TcpStream::local_endpoint() const { return endpoint_of(fd_.get(), false); }
Result<Endpoint> TcpStream::remote_endpoint() const { return endpoint_of(fd_.get(), true); }

// Splits the milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. Zero switches
// the limit off. Once a limit is set, a send in write_all that finds no room in time fails.
Status TcpStream::set_send_timeout(std::chrono::milliseconds timeout) const {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(last_os_error());
  return {};
}

// Ends our sending side while the stream can still be read, so the peer sees end of stream and may
// yet answer.
void TcpStream::shutdown_write() const {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

// ---- listener ------------------------------------------------------------------------------

Result<TcpListener> TcpListener::bind_loopback(uint16_t port, int backlog) {
  // A non-blocking listener keeps accept from hanging when the connection that poll announced has
  // gone. Port 0 lets the kernel choose a port, which local_port then reads back.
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

bool TcpListener::listening() const {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(fd_.get(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

Result<std::optional<TcpStream>> TcpListener::accept(std::chrono::milliseconds timeout) const {
  TRY(bool ready, wait_readable(fd_.get(), timeout));
  if (!ready) return std::optional<TcpStream>{};
  // On Linux the new socket does not inherit SOCK_NONBLOCK from the listener, so write_all on it
  // waits for buffer room.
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
