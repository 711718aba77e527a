// Who is at the other end of a loopback TCP connection: the user owning the peer's socket, as
// the kernel lists it in /proc/net/tcp (and /proc/net/tcp6 for an IPv4 address mapped into an
// IPv6 socket).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace gamelink::peer {

// An IPv4 endpoint: the address as it sits in sockaddr_in.sin_addr.s_addr (network byte
// order in memory) and the port in host order.
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
  // "127.0.0.1:5000".
  std::string text() const;
};

// In the text of a /proc/net/tcp (`v6` false) or /proc/net/tcp6 table: the uid of the live
// socket whose local end is `local` and whose remote end is `remote` (sockets without an
// inode, such as TIME_WAIT entries, are not live). None when no line matches.
std::optional<uid_t> find_owner(std::string_view table, bool v6, const Endpoint& local, const Endpoint& remote);

// The owner of the socket at `peer` connected to `us`, looked up in both tables. Errors:
// "reading {table}" over the system error, "no socket of {peer} connected to {us} is listed".
common::Result<uid_t> socket_owner(const Endpoint& peer, const Endpoint& us);

}  // namespace gamelink::peer
