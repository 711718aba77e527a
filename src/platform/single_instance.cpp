#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/socket.hpp"
#include "logging/logging.hpp"

namespace platform {

namespace fs = std::filesystem;
using common::Error;
using common::Fd;

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::single_instance"};
constexpr const char* kLockName = "launcher.lock";
constexpr const char* kSocketName = "launcher.sock";
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";
// How long the running launcher waits for a second start to say what it wants.
constexpr auto kRequestTimeout = std::chrono::seconds(2);
// Second starts heard at once; and connections the system queues before they are taken.
constexpr size_t kMaxCallers = 64;
constexpr int kBacklog = 64;

// A Unix socket address for `name` in the folder `dir`. A path too long for sun_path is
// reached through the folder's descriptor (/proc/self/fd/N/name).
struct UnixAddress {
  sockaddr_un sa{};
  socklen_t len = 0;
};

common::Result<UnixAddress> address_of(const fs::path& dir, const Fd& dir_fd, const char* name) {
  std::string path = (dir / name).string();
  if (path.size() >= sizeof(sockaddr_un::sun_path)) path = fmt::format("/proc/self/fd/{}/{}", dir_fd.get(), name);
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return common::failf("socket path too long: {}", path);
  UnixAddress a;
  a.sa.sun_family = AF_UNIX;
  std::memcpy(a.sa.sun_path, path.c_str(), path.size() + 1);
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

// The user id of the process on the other end of a connected Unix socket.
common::Result<uid_t> peer_uid(const Fd& conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return common::fail(common::last_os_error().context("reading the peer's credentials"));
  return cred.uid;
}

void set_timeouts(const Fd& conn, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads one short line (up to `cap` bytes); none on a time-out, an error or an early end.
std::optional<std::string> read_line(const Fd& conn, size_t cap) {
  std::string line;
  char c = 0;
  while (line.size() < cap) {
    ssize_t n = common::retry_eintr([&] { return ::read(conn.get(), &c, 1); });
    if (n <= 0) return std::nullopt;
    line += c;
    if (c == '\n') return line;
  }
  return std::nullopt;
}

common::Result<Fd> open_lock_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO planted here must not hang the start.
  auto fd = Fd::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return common::fail(std::move(fd.error()).context(fmt::format("opening {}", path.string())));
  TRY(struct stat st, fd->stat());
  if (!S_ISREG(st.st_mode)) return common::failf("{} is not a regular file", path.string());
  return std::move(*fd);
}

// Answers true when this process now holds the lock, false when another one does.
common::Result<bool> try_lock(const Fd& lock, const fs::path& path) {
  if (common::retry_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) == 0) return true;
  if (errno == EWOULDBLOCK) return false;
  return common::fail(common::last_os_error().context(fmt::format("locking {}", path.string())));
}

// Replaces whatever a launcher that died left at the socket's name, then listens there.
common::Result<Fd> listen_at(const fs::path& path, const UnixAddress& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::failf("{} is a folder", path.string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return common::fail(common::last_os_error().context(fmt::format("removing the stale {}", path.string())));
  }
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return common::fail(common::last_os_error().context("creating a Unix socket"));
  // The socket file takes this mode when it is bound: only its owner may connect.
  if (::fchmod(sock.get(), 0600) != 0) return common::fail(common::last_os_error().context("restricting the socket"));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0)
    return common::fail(common::last_os_error().context(fmt::format("binding {}", path.string())));
  if (::listen(sock.get(), kBacklog) != 0)
    return common::fail(common::last_os_error().context(fmt::format("listening on {}", path.string())));
  return sock;
}

enum class Knock { HandedOver, NotListening };

// One attempt to reach the running launcher and ask for its window.
common::Result<Knock> knock(const UnixAddress& addr, const fs::path& path, std::chrono::milliseconds budget) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return common::fail(common::last_os_error().context("creating a Unix socket"));
  set_timeouts(sock, budget);  // a connect to a full queue waits no longer than the budget
  if (common::retry_eintr(
          [&] { return ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len); }) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Knock::NotListening;
    return common::fail(common::last_os_error().context(fmt::format("connecting to {}", path.string())));
  }
  TRY(uid_t uid, peer_uid(sock));
  if (uid != ::geteuid())
    return common::failf("the launcher listening on {} belongs to another user (uid {})", path.string(), uid);
  TRY_STATUS(common::send_all(sock.get(), kRequest));
  auto answer = read_line(sock, 16);
  if (!answer || *answer != kAnswer) return common::failf("the running launcher did not answer on {}", path.string());
  return Knock::HandedOver;
}

}  // namespace

struct InstanceLock::State {
  Fd dir;
  Fd lock;
  Fd listener;  // non-blocking
  Fd wake;      // an eventfd: written to stop the serving thread
  fs::path socket_path;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // A second start that has connected and not yet said what it wants.
  struct Caller {
    Fd conn;
    std::string said;
    std::chrono::steady_clock::time_point deadline;
  };

  // Serves every caller at once from one thread: a caller that stays silent (or a dozen of
  // them) has its own deadline and never holds back the next second start.
  void run(const OnSecondStart& on_second_start) {
    std::vector<Caller> callers;
    std::vector<pollfd> fds;
    while (!stopping.load()) {
      fds.assign({pollfd{wake.get(), POLLIN, 0}, pollfd{listener.get(), POLLIN, 0}});
      for (const Caller& c : callers) fds.push_back(pollfd{c.conn.get(), POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), poll_timeout(callers));
      if (n < 0 && errno != EINTR) {
        log.error("second-start listener stopped", {{"error", common::os_error(errno)}});
        return;
      }
      if (stopping.load()) return;
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = callers.size(); i-- > 0;) {
        bool done = (fds[i + 2].revents != 0 && hear(callers[i], on_second_start)) || now >= callers[i].deadline;
        if (done) callers.erase(callers.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (fds[1].revents != 0 && !accept_all(callers)) return;
    }
  }

  static int poll_timeout(const std::vector<Caller>& callers) {
    if (callers.empty()) return -1;
    auto first = std::min_element(callers.begin(), callers.end(),
                                  [](const Caller& a, const Caller& b) { return a.deadline < b.deadline; });
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first->deadline -
                                                                      std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60'000));
  }

  // Takes every waiting connection; a caller of another user is refused at once. False when
  // the listener has failed for good.
  bool accept_all(std::vector<Caller>& callers) {
    for (;;) {
      int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return true;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return true;
        }
        log.error("second-start listener stopped", {{"error", common::os_error(errno)}});
        return false;
      }
      Fd conn(c);
      auto uid = peer_uid(conn);
      if (!uid) {
        log.warn("second start: cannot tell who connected", {{"error", uid.error().chain()}});
        continue;
      }
      if (*uid != ::geteuid()) {
        log.warn("second start refused: another user", {{"uid", static_cast<uint64_t>(*uid)}});
        continue;
      }
      // Callers beyond the cap push out the one that has waited longest.
      if (callers.size() >= kMaxCallers) callers.erase(callers.begin());
      callers.push_back(Caller{std::move(conn), {}, std::chrono::steady_clock::now() + kRequestTimeout});
    }
  }

  // Reads what the caller sent; true once it is done with (answered, or dropped).
  static bool hear(Caller& caller, const OnSecondStart& on_second_start) {
    char buf[64];
    ssize_t n = common::retry_eintr([&] { return ::read(caller.conn.get(), buf, sizeof buf); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
    caller.said.append(buf, static_cast<size_t>(n));
    if (caller.said.find('\n') == std::string::npos && caller.said.size() < 64) return false;
    if (caller.said != kRequest) {
      log.warn("second start: unexpected request");
      return true;
    }
    log.info("second start: showing the window");
    if (on_second_start) on_second_start();
    (void)common::send_all(caller.conn.get(), kAnswer);
    return true;
  }

  ~State() {
    stopping.store(true);
    if (wake) (void)common::write_all(wake.get(), std::string_view("\1\0\0\0\0\0\0\0", 8));
    if (thread.joinable()) thread.join();
    if (listener) ::unlink(socket_path.c_str());
  }
};

InstanceLock::InstanceLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
InstanceLock::InstanceLock(InstanceLock&&) noexcept = default;
InstanceLock& InstanceLock::operator=(InstanceLock&&) noexcept = default;
InstanceLock::~InstanceLock() = default;

const fs::path& InstanceLock::socket_path() const { return state_->socket_path; }

void InstanceLock::serve(OnSecondStart on_second_start) {
  if (state_->thread.joinable()) return;
  State* s = state_.get();
  state_->thread = std::thread([s, cb = std::move(on_second_start)] { s->run(cb); });
}

common::Result<std::optional<InstanceLock>> claim_or_hand_over(const fs::path& dir, std::chrono::milliseconds wait) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the next step
  auto dir_fd = Fd::open(dir, O_PATH | O_DIRECTORY);
  if (!dir_fd) return common::fail(std::move(dir_fd.error()).context(fmt::format("opening {}", dir.string())));
  const fs::path lock_path = dir / kLockName;
  const fs::path socket_path = dir / kSocketName;
  TRY(Fd lock, open_lock_file(lock_path));
  TRY(UnixAddress addr, address_of(dir, *dir_fd, kSocketName));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    TRY(bool first, try_lock(lock, lock_path));
    if (first) {
      TRY(Fd listener, listen_at(socket_path, addr));
      Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake) return common::fail(common::last_os_error().context("creating an event descriptor"));
      auto state = std::make_shared<InstanceLock::State>();
      state->wake = std::move(wake);
      state->dir = std::move(*dir_fd);
      state->lock = std::move(lock);
      state->listener = std::move(listener);
      state->socket_path = socket_path;
      return std::optional<InstanceLock>(InstanceLock(std::move(state)));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    TRY(Knock k, knock(addr, socket_path, left));
    if (k == Knock::HandedOver) return std::optional<InstanceLock>();
    // The running launcher is not listening yet (or has just ended): look again shortly, and
    // take the lock ourselves if it is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return common::failf("another launcher holds {} but does not answer on {}", lock_path.string(), socket_path.string());
}

}  // namespace platform
