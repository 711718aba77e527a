// The sign-in port under attack: another user's idle connections, the player's own idle ones,
// and a body trickled past the deadline. The attack by another account runs only as root (as
// CI does), through setpriv.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "auth/commands.hpp"
#include "auth/sign_in.hpp"
#include "common/clock.hpp"
#include "auth_support.hpp"
#include "common/process.hpp"
#include "common/workers.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace {

using authtest::get;
using authtest::raw_request;
using authtest::SignIn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens `n` connections and keeps them silent; writes `ready` once all are open, then after
// `hold` seconds prints how many the server had closed.
constexpr const char* kHolder = R"(
import socket, sys, time
port, n, ready, hold = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
open(ready, "w").close()
time.sleep(hold)
closed = 0
for s in socks:
    s.settimeout(0.1)
    try:
        closed += s.recv(1) == b""
    except socket.timeout:
        pass
    except OSError:
        closed += 1
print(closed)
)";

TEST(SignInPort, AnotherUsersIdleConnectionsAreRefusedAndTheCallbackSignsIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  SignIn si;
  testing_support::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto ready = dir / "ready";
  common::process::Spec spec;
  spec.program = "/usr/bin/setpriv";
  spec.args = {"--reuid=65534",
               "--regid=65534",
               "--clear-groups",
               "/usr/bin/python3",
               "-c",
               kHolder,
               std::to_string(si.port),
               "64",
               ready.string(),
               "1.5"};
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.out = common::process::Stream::Capture;
  spec.err = common::process::Stream::Capture;
  auto holder = common::process::spawn(spec);
  ASSERT_TRUE(holder) << holder.error().chain();
  for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(ready));

  si.expect_signed_in();
  auto done = common::process::collect(*holder, 1 << 16);
  ASSERT_TRUE(done && done->exit.success()) << (done ? done->err : done.error().chain());
  EXPECT_EQ(std::stoi(done->out), 64) << "every one of them was closed at once";
}

// True once the server has closed the connection, within ten seconds.
bool closed_by_server(common::TcpStream& conn) {
  const auto end = Clock::now() + 10s;
  char c;
  while (Clock::now() < end) {
    auto n = conn.read_some(&c, 1, 100ms);
    if (!n || (*n && **n == 0)) return true;
  }
  return false;
}

TEST(SignInPort, ThePlayersOwnIdleConnectionsCannotKeepTheCallbackOut) {
  SignIn si;
  std::vector<common::TcpStream> idle;
  for (int i = 0; i < 64; ++i) {
    auto c = common::connect_loopback(si.port);
    ASSERT_TRUE(c);
    idle.push_back(std::move(*c));
  }
  // Every slot is held once one more idle connection takes the oldest one's: the server then
  // closes that one.
  auto newcomer = common::connect_loopback(si.port);
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(closed_by_server(idle.front()));
  si.expect_signed_in();
}

TEST(SignInPort, ABodyTrickledPastTheDeadlineEndsTheSignInThere) {
  const auto deadline = 1500ms;
  const auto started = Clock::now();
  SignIn si(auth::SignInOptions{.deadline = deadline, .slice = 250ms, .server = {}});
  auto conn = common::connect_loopback(si.port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->write_all("GET /?code=C&state=" + si.state + " HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"));
  // One byte every 100 ms: never idle, and the body would take almost three hours.
  auto trickle = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) {
      if (!conn->write_all("x")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  auto events = si.events_so_far(2);
  const auto ended = Clock::now() - started;
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second.dump(), R"({"message":"login timed out"})");
  EXPECT_GE(ended, deadline);
  EXPECT_LT(ended, deadline + 3s) << "ended at the deadline, not when the body was in";
  EXPECT_TRUE(si.w.site->exchanges.empty()) << "no code was exchanged after the deadline";
  trickle.get();  // ends once the server has closed the connection
}

// A sign-in that failed while a silent connection still kept it open, and the player's retry
// meanwhile: the first one's end, once that connection is gone, leaves the retry its state.
TEST(SignInPort, ASignInStillClosingLeavesTheRetryItsState) {
  SignIn first;
  auto silent = common::connect_loopback(first.port);  // the first sign-in's close waits for it
  ASSERT_TRUE(silent);
  EXPECT_EQ(raw_request(first.port, get("/callback?code=C")).status, 500);  // no state: it fails
  ASSERT_EQ(first.events_so_far(1).size(), 1u);

  auto retry = auth::auth_start_login(first.app, first.w.services, {});
  ASSERT_TRUE(retry.has_value());
  const auto [state, port] = authtest::login_address((*retry)["auth_url"].get<std::string>());
  // The second "auth:error": the first sign-in has ended, its listener closed.
  ASSERT_EQ(first.events_so_far(2).size(), 2u);

  auto r = raw_request(port, get("/callback?code=the-code&state=" + state));
  EXPECT_EQ(r.status, 200) << r.body;
  auto got = first.events_so_far(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].first, "auth:ready");
}

// A thousand connections opened and closed at once from several threads, with every core kept
// busy: the callback that follows still signs the player in.
TEST(SignInPort, AFloodUnderLoadLeavesTheCallbackIn) {
  SignIn si;
  std::atomic<bool> loaded{true};
  std::vector<std::thread> burners;
  for (unsigned i = 0; i < common::usable_cpus(); ++i)
    burners.emplace_back([&] {
      while (loaded.load(std::memory_order_relaxed)) {
      }
    });
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t)
    flood.emplace_back([&] {
      for (int i = 0; i < 125; ++i) (void)common::connect_loopback(si.port);
    });
  for (auto& t : flood) t.join();
  si.expect_signed_in();
  loaded = false;
  for (auto& t : burners) t.join();
}

}  // namespace
