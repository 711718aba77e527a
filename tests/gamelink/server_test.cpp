// The server over real loopback sockets, and the kernel's answer about a peer's user.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/socket.hpp"
#include "gamelink/server.hpp"
#include "support.hpp"

namespace {

using namespace gamelink_test;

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

// True once every connection of the server started with `p` has been served to its end (within
// ten seconds): each connection's task holds a copy of the context, and with it of the instance
// table, until then; the accept loop holds one more, and `p` its own.
bool connections_ended(const FakeProviders& p) {
  for (int i = 0; i < 1000 && p.table.use_count() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return p.table.use_count() == 2;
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
  std::string expired = be32(0x80010002) + str("auth_getGameToken") + be32(1) + field(tt::Struct, 1) +
                        i32_field(1, 2001) + string_field(2, "launcher session expired") + kStop + kStop;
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
  ASSERT_TRUE(connections_ended(p));
  EXPECT_EQ(log_records("client connection ended").size(), before);
}

// ---- the peer's user ---------------------------------------------------------------------------

TEST(Peer, TheKernelNamesTheUserAtTheOtherEnd) {
  auto listener = common::TcpListener::bind_loopback();
  ASSERT_TRUE(listener);
  auto client = common::connect_loopback(*listener->local_port());
  ASSERT_TRUE(client) << client.error().chain();
  auto served = listener->accept(std::chrono::seconds(5));
  ASSERT_TRUE(served && *served);
  auto owner = common::peer_uid(**served);
  ASSERT_TRUE(owner) << owner.error().chain();
  EXPECT_EQ(*owner, std::optional<uid_t>(::geteuid()));
  EXPECT_TRUE(common::same_user(*owner));
  EXPECT_EQ(*common::peer_uid(*client), std::optional<uid_t>(::geteuid()));

  // Once the client has closed and waits out TIME_WAIT, its socket has no owner left: nobody
  // is named (not root, which is how the kernel lists such a record).
  client->close();
  std::optional<uid_t> after = ::geteuid();
  for (int i = 0; i < 100 && after; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = common::peer_uid(**served);
    ASSERT_TRUE(r) << r.error().chain();
    after = *r;
  }
  EXPECT_FALSE(after);
  EXPECT_FALSE(common::same_user(std::nullopt));
}

// A same-user client that sends a one-way call and leaves as soon as it has been let in is
// served, quietly. (One that has gone before the accept loop has looked cannot be named by
// anyone; it is refused with the other unidentified peers.)
TEST(Server, AOneWayCallFromAClientThatLeavesAtOnceIsServed) {
  FakeProviders p;
  auto a = p.table->allocate({1, "l", "n", "fr", "live"});
  auto port = gamelink::server::start(p.ctx());
  ASSERT_TRUE(port);
  const auto warnings = [] {
    return log_records("game link peer could not be identified — closing").size() +
           log_records("game link peer runs as another user — closing").size() +
           log_records("client connection ended").size() + log_records("dispatch error — closing client").size();
  };
  const size_t warnings_before = warnings();
  {
    common::Fd fd = connect_to(*port);
    send_bytes(fd, message("auth_getGameToken", string_field(1, a.session) + kStop, 4));
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&mine), &len), 0);
    const std::string me = fmt::format("127.0.0.1:{}", ntohs(mine.sin_port));
    bool let_in = false;
    for (int i = 0; i < 250 && !let_in; ++i) {
      for (const auto& r : log_records("client connected"))
        if (r["fields"]["peer"] == me) let_in = true;
      if (!let_in) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(let_in);
  }
  for (int i = 0; i < 250 && p.access_calls->load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(p.access_calls->load(), 1);
  ASSERT_TRUE(connections_ended(p));
  EXPECT_EQ(warnings(), warnings_before);
}

}  // namespace
