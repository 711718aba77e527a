// The server over real loopback sockets, and the lookup of a peer's user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "common/fd.hpp"
#include "gamelink/peer.hpp"
#include "gamelink/server.hpp"
#include "support.hpp"

namespace {

using namespace gamelink_test;
using gamelink::peer::Endpoint;
using gamelink::peer::find_owner;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

common::Fd connect_to(uint16_t port) {
  common::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_bytes(const common::Fd& fd, const std::string& bytes) { ASSERT_TRUE(fd.write_all(bytes)); }

// Bytes until `n` arrived, the peer closed, or five seconds passed.
std::string receive(const common::Fd& fd, size_t n, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + wait;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True once the server has closed the connection.
bool closed_by_server(const common::Fd& fd) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return false;
  char c;
  return ::read(fd.get(), &c, 1) == 0;
}

std::string version_reply(uint32_t seq) {
  return be32(0x80010002) + str("launcherVersion_get") + be32(seq) + string_field(0, "1.2.0") + kStop;
}

TEST(Server, ConnectionsAreServedIndependently) {
  FakeProviders p;
  auto ctx = p.ctx();
  // The first client's token request waits inside the access-token provider.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ctx.access_token_provider = [released] {
    released.wait();
    return auth::AccessTokenResult(std::optional<std::string>());
  };
  auto a = p.table->allocate({1, "l", "n", "fr", "live"});
  auto port = gamelink::server::start(ctx);
  ASSERT_TRUE(port) << port.error().chain();

  common::Fd slow = connect_to(*port);
  send_bytes(slow, call("auth_getGameToken", string_field(1, a.session), 1));
  common::Fd quick = connect_to(*port);
  send_bytes(quick, call("launcherVersion_get", "", 2) + call("launcherVersion_get", "", 3));
  EXPECT_EQ(receive(quick, 2 * version_reply(2).size()), version_reply(2) + version_reply(3));

  release.set_value();
  std::string expired = be32(0x80010002) + str("auth_getGameToken") + be32(1) + field(tt::Struct, 1) + i32_field(1, 2001) +
                        string_field(2, "launcher session expired") + kStop + kStop;
  EXPECT_EQ(receive(slow, expired.size()), expired);
}

TEST(Server, FaultsCloseTheConnectionWithoutAReply) {
  FakeProviders p;
  auto port = gamelink::server::start(p.ctx());
  ASSERT_TRUE(port);
  struct Case {
    std::string bytes, log_message, error;
  };
  const std::vector<Case> cases = {
      {be32(0x80010001) + be32(257), "client connection ended", "thrift: method name length absurd: 257"},
      {message("connect", field(tt::String, 1) + be32(16'777'217)), "client connection ended",
       "thrift: string too long: 16777217"},
      {message("launcherVersion_get", kStop, 2), "dispatch error — closing client", "thrift: unexpected msg_type 2"},
      {be32(0x80020001) + str("x") + be32(0) + kStop, "dispatch error — closing client",
       "thrift: bad protocol version: 0x80020001"},
  };
  for (const Case& c : cases) {
    common::Fd fd = connect_to(*port);
    // A good call first: the fault ends a connection that was working.
    send_bytes(fd, call("launcherVersion_get", "", 1));
    EXPECT_EQ(receive(fd, version_reply(1).size()), version_reply(1));
    send_bytes(fd, c.bytes);
    EXPECT_TRUE(closed_by_server(fd)) << c.error;
    bool logged = false;
    for (int i = 0; i < 50 && !logged; ++i) {
      for (const auto& r : log_records(c.log_message))
        if (r["fields"]["error"] == c.error) logged = true;
      if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(logged) << c.log_message << ": " << c.error;
  }
}

TEST(Server, AClientThatLeavesAfterItsReplyLeavesNoWarning) {
  FakeProviders p;
  auto port = gamelink::server::start(p.ctx());
  ASSERT_TRUE(port);
  size_t before = log_records("client connection ended").size();
  {
    common::Fd fd = connect_to(*port);
    send_bytes(fd, call("launcherVersion_get", "", 1));
    EXPECT_EQ(receive(fd, version_reply(1).size()), version_reply(1));
    // Half a message, then gone: still the end of the stream.
    send_bytes(fd, call("launcherVersion_get").substr(0, 9));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_records("client connection ended").size(), before);
}

// ---- the peer's user ---------------------------------------------------------------------------

TEST(Peer, FindsTheLiveSocketByBothEnds) {
  // 127.0.0.1:40000 -> 127.0.0.1:5000 owned by 1000; the same ends in TIME_WAIT (inode 0)
  // listed as root first; the server's own end owned by 0.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:9C40 0100007F:1388 06 00000000:00000000 03:00000F2E 00000000     0        0 0 3 0000000000000000\n"
      "   1: 0100007F:1388 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 4711 1 0000000000000000\n"
      "   2: 0100007F:9C40 0100007F:1388 01 00000000:00000000 00:00000000 00000000  1000        0 4712 1 0000000000000000\n";
  Endpoint client{htonl(INADDR_LOOPBACK), 40000}, server{htonl(INADDR_LOOPBACK), 5000};
  EXPECT_EQ(find_owner(tcp, false, client, server), uid_t{1000});
  EXPECT_EQ(find_owner(tcp, false, server, client), uid_t{0});
  EXPECT_FALSE(find_owner(tcp, false, client, Endpoint{htonl(INADDR_LOOPBACK), 5001}));
  // An IPv4 address in an IPv6 socket.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1388 01 00000000:00000000 00:00000000 "
      "00000000  1001        0 99 1 0000000000000000\n";
  EXPECT_EQ(find_owner(tcp6, true, client, server), uid_t{1001});
  EXPECT_FALSE(find_owner(tcp6, false, client, server));
  EXPECT_FALSE(find_owner("garbage\nmore garbage without columns\n", false, client, server));
}

TEST(Peer, ALiveConnectionBelongsToThisUser) {
  FakeProviders p;
  auto port = gamelink::server::start(p.ctx());
  ASSERT_TRUE(port);
  common::Fd fd = connect_to(*port);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  Endpoint client{mine.sin_addr.s_addr, ntohs(mine.sin_port)}, server{htonl(INADDR_LOOPBACK), *port};
  auto owner = gamelink::peer::socket_owner(client, server);
  ASSERT_TRUE(owner) << owner.error().chain();
  EXPECT_EQ(*owner, ::geteuid());
  auto none = gamelink::peer::socket_owner(Endpoint{htonl(INADDR_LOOPBACK), 1}, server);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no socket of 127.0.0.1:1 connected to 127.0.0.1:" + std::to_string(*port) + " is listed");
}

}  // namespace
