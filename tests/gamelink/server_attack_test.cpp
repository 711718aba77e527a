// The game link under attack: another local user flooding the port, no thread left for a
// connection, and a listener that stops. The attacks that need another account run only as
// root (as CI does), through setpriv.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/socket.hpp"
#include "gamelink/link.hpp"
#include "gamelink/server.hpp"
#include "support.hpp"

namespace {

using namespace gamelink_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoggedHome);

constexpr std::string_view kOtherUser = "game link peer runs as another user — closing";
constexpr std::string_view kUnidentified = "game link peer could not be identified — closing";

std::string version_reply(uint32_t seq) {
  return be32(0x80010002) + str("launcherVersion_get") + be32(seq) + string_field(0, "1.2.0") + kStop;
}

// One call on an open connection: the reply, or empty when none came within five seconds.
std::string version_call(const common::TcpStream& conn, uint32_t seq) {
  if (!conn.write_all(call("launcherVersion_get", "", seq))) return {};
  const size_t want = version_reply(seq).size();
  std::string got;
  auto end = Clock::now() + 5s;
  while (got.size() < want && Clock::now() < end) {
    char buf[256];
    auto n = conn.read_some(buf, sizeof buf, 100ms);
    if (!n) return {};
    if (*n && **n == 0) break;
    if (*n) got.append(buf, **n);
  }
  return got;
}

// A program run as another user, with no groups of root's.
common::process::Spec as_user(uid_t uid, std::filesystem::path program, std::vector<std::string> args) {
  common::process::Spec spec;
  spec.program = "/usr/bin/setpriv";
  spec.args = {fmt::format("--reuid={}", uid), fmt::format("--regid={}", uid), "--clear-groups", program.string()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) spec.env.push_back(fmt::format("{}={}", name, v));
  spec.out = common::process::Stream::Capture;
  spec.err = common::process::Stream::Capture;
  return spec;
}

// Connects and closes in a loop for the given seconds; prints how many connections were made.
constexpr const char* kFlooder = R"(
import socket, sys, time
port, end, made = int(sys.argv[1]), time.monotonic() + float(sys.argv[2]), 0
while time.monotonic() < end:
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        made += 1
    except OSError:
        time.sleep(0.001)
    s.close()
print(made)
)";

uint64_t summed_count(std::string_view message, std::optional<uint64_t> uid = std::nullopt) {
  uint64_t sum = 0;
  for (const auto& r : log_records(message))
    if (!uid || r["fields"]["uid"] == *uid) sum += r["fields"]["count"].get<uint64_t>();
  return sum;
}

// The records' times ("YYYY-MM-DDTHH:MM:SS.ffffffZ"), in seconds since the epoch, in order.
std::vector<double> record_seconds(const std::vector<nlohmann::json>& records) {
  std::vector<double> seconds;
  for (const auto& r : records) {
    const auto stamp = r["timestamp"].get<std::string>();
    std::tm tm{};
    tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
    tm.tm_mday = std::stoi(stamp.substr(8, 2));
    tm.tm_hour = std::stoi(stamp.substr(11, 2));
    tm.tm_min = std::stoi(stamp.substr(14, 2));
    seconds.push_back(static_cast<double>(::timegm(&tm)) + std::stod(stamp.substr(17, 9)));
  }
  std::sort(seconds.begin(), seconds.end());
  return seconds;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
};

TEST_F(AsRoot, AnotherUsersFloodNeitherStallsThePlayersClientNorFloodsTheLog) {
  FakeProviders p;
  gamelink::server::ServerOptions options;
  options.refusal_summary_interval = 1s;
  auto port = gamelink::server::start(p.ctx(), options);
  ASSERT_TRUE(port);
  const size_t connected_before = log_records("client connected").size();
  const auto refused = [] { return summed_count(kOtherUser, 65534) + summed_count(kUnidentified); };
  const uint64_t refused_before = refused();

  constexpr double kFloodSeconds = 4;
  std::vector<common::process::Child> flooders;
  for (int i = 0; i < 2; ++i) {
    auto child = common::process::spawn(
        as_user(65534, "/usr/bin/python3", {"-c", kFlooder, std::to_string(*port), std::to_string(kFloodSeconds)}));
    ASSERT_TRUE(child) << child.error().chain();
    flooders.push_back(std::move(*child));
  }
  const double cpu_before = cpu_seconds();

  // The player's client: one connection kept open, and now and then a fresh one, each call
  // timed while the flood runs.
  // The flood is under way once its first connection is refused.
  for (int i = 0; i < 500 && refused() == refused_before; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GT(refused(), refused_before);
  auto conn = common::connect_loopback(*port);
  ASSERT_TRUE(conn);
  std::vector<double> calls_ms, fresh_ms;
  uint32_t seq = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<int>(kFloodSeconds * 1000) - 600);
  while (Clock::now() < end) {
    ++seq;
    auto t0 = Clock::now();
    ASSERT_EQ(version_call(*conn, seq), version_reply(seq));
    calls_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (seq % 10 == 0) {
      auto t1 = Clock::now();
      auto fresh = common::connect_loopback(*port);
      ASSERT_TRUE(fresh);
      ASSERT_EQ(version_call(*fresh, 1), version_reply(1));
      fresh_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
    }
    std::this_thread::sleep_for(10ms);
  }

  uint64_t flood_connections = 0;
  for (auto& child : flooders) {
    auto done = common::process::collect(child, 1 << 16);
    ASSERT_TRUE(done && done->exit.success()) << (done ? done->err : done.error().chain());
    flood_connections += std::stoull(done->out);
  }
  const double cpu_used = cpu_seconds() - cpu_before;

  std::printf("flood: %llu connections of another user in %.0f s; launcher CPU %.2f s\n",
              static_cast<unsigned long long>(flood_connections), kFloodSeconds, cpu_used);
  std::printf("calls on an open connection: %zu, median %.2f ms, p99 %.2f ms, max %.2f ms\n", calls_ms.size(),
              percentile(calls_ms, 0.5), percentile(calls_ms, 0.99), percentile(calls_ms, 1.0));
  std::printf("fresh connection and call: %zu, median %.2f ms, max %.2f ms\n", fresh_ms.size(),
              percentile(fresh_ms, 0.5), percentile(fresh_ms, 1.0));

  ASSERT_GT(flood_connections, 1000u);
  // A same-user call is answered within 200 ms while the flood runs (before: seconds, or not
  // at all); the bounds leave room for a loaded machine. A fresh connection also pays for the
  // kernel's search for a free port among the flood's closed ones.
  EXPECT_LT(percentile(calls_ms, 0.9), 200.0);
  EXPECT_LT(percentile(calls_ms, 1.0), 2000.0);
  EXPECT_LT(percentile(fresh_ms, 0.5), 1000.0);

  // Every refused connection is counted, in summaries of at most one line per user and
  // second; none of them was logged as connected.
  uint64_t counted = 0;
  for (int i = 0; i < 50 && counted < flood_connections; ++i) {
    std::this_thread::sleep_for(100ms);
    counted = refused();
  }
  EXPECT_EQ(counted, flood_connections);
  // However long the accept loop takes to work off its backlog on a slow machine, a user's
  // summaries stand about an interval (1 s) apart, never a line a connection.
  for (auto message : {kOtherUser, kUnidentified}) {
    const auto stamps = record_seconds(log_records(message));
    for (size_t i = 1; i < stamps.size(); ++i)
      EXPECT_GE(stamps[i] - stamps[i - 1], 0.5) << message << " summaries " << i - 1 << " and " << i;
  }
  EXPECT_EQ(log_records("client connected").size() - connected_before, 1 + fresh_ms.size());
}

// With no thread left for a connection, that connection is closed and logged, and the link
// serves the next one once a thread is free. Runs as a user of its own with a thread limit,
// since root is exempt from it: the test starts itself again through setpriv.
TEST_F(AsRoot, AConnectionWithoutAThreadIsClosedAndTheLinkGoesOn) {
  auto run = common::process::run(
      as_user(65533, std::filesystem::read_symlink("/proc/self/exe"),
              {"--gtest_filter=ThreadPressure.DISABLED_AConnectionWithoutAThreadIsClosedAndTheLinkGoesOn",
               "--gtest_also_run_disabled_tests"}));
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_TRUE(run->exit.success()) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

size_t threads_of_this_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ThreadPressure, DISABLED_AConnectionWithoutAThreadIsClosedAndTheLinkGoesOn) {
  ASSERT_NE(::geteuid(), 0u) << "run through AsRoot.AConnectionWithoutAThreadIsClosedAndTheLinkGoesOn";
  FakeProviders p;
  auto port = gamelink::server::start(p.ctx());
  ASSERT_TRUE(port);
  auto busy = common::connect_loopback(*port);
  ASSERT_TRUE(busy);
  ASSERT_EQ(version_call(*busy, 1), version_reply(1));  // its task waits for the next call

  // No thread more for this user: the accept loop and the busy connection hold theirs.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = threads_of_this_process();
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &tight), 0);

  auto refused = common::connect_loopback(*port);
  ASSERT_TRUE(refused);
  (void)refused->write_all(call("launcherVersion_get", "", 2));
  char c;
  auto got = refused->read_some(&c, 1, 5s);
  // Closed without a reply: the end of the stream, or a reset for the call it never read.
  EXPECT_TRUE(!got || (*got && **got == 0));
  bool logged = false;
  for (int i = 0; i < 50 && !logged; ++i) {
    for (const auto& r : log_records("accept failed"))
      if (r["fields"]["error"] == "starting the connection's task: no thread could be made") logged = true;
    if (!logged) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(logged);

  // The busy connection leaves: its worker is free again, and the link serves the next one.
  busy->close();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    auto next = common::connect_loopback(*port);
    ASSERT_TRUE(next);
    served = version_call(*next, 3) == version_reply(3);
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &before), 0);
}

// The listening socket of this process at `port`.
int listener_fd(uint16_t port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int on = 0;
    socklen_t on_len = sizeof on;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &on_len) == 0 && on)
      return fd;
  }
  return -1;
}

TEST(Link, AListenerThatStopsTakesThePortBack) {
  gamelink::LinkDeps deps;
  deps.instances = std::make_shared<gamelink::InstanceTable>();
  deps.game_link_port = std::make_shared<std::atomic<uint16_t>>(0);
  gamelink::spawn_start_task(deps).join();
  const uint16_t port = deps.game_link_port->load();
  ASSERT_NE(port, 0);

  int fd = listener_fd(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // accept now fails for good
  for (int i = 0; i < 100 && deps.game_link_port->load() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(deps.game_link_port->load(), 0);
  EXPECT_FALSE(log_records("game link listener stopped").empty());
  EXPECT_FALSE(common::connect_loopback(port));
}

}  // namespace
