#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "logging/logging.hpp"

namespace platform {

namespace fs = std::filesystem;
using common::Error;
using common::Fd;

namespace {

constexpr std::string_view kTarget = "brivane_launcher_lib::single_instance";
constexpr const char* kLockName = "launcher.lock";
constexpr const char* kSocketName = "launcher.sock";
constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";
// How long the running launcher waits for a second start to say what it wants.
constexpr auto kRequestTimeout = std::chrono::seconds(2);

Error os_error(std::string what) { return Error(common::os_error(errno)).context(std::move(what)); }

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
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return common::fail(os_error("reading the peer's credentials"));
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
  return common::fail(os_error(fmt::format("locking {}", path.string())));
}

// Replaces whatever a launcher that died left at the socket's name, then listens there.
common::Result<Fd> listen_at(const fs::path& path, const UnixAddress& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return common::failf("{} is a folder", path.string());
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return common::fail(os_error(fmt::format("removing the stale {}", path.string())));
  }
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return common::fail(os_error("creating a Unix socket"));
  // The socket file takes this mode when it is bound: only its owner may connect.
  if (::fchmod(sock.get(), 0600) != 0) return common::fail(os_error("restricting the socket"));
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len) != 0)
    return common::fail(os_error(fmt::format("binding {}", path.string())));
  if (::listen(sock.get(), 8) != 0) return common::fail(os_error(fmt::format("listening on {}", path.string())));
  return sock;
}

enum class Knock { HandedOver, NotListening };

// One attempt to reach the running launcher and ask for its window.
common::Result<Knock> knock(const UnixAddress& addr, const fs::path& path, std::chrono::milliseconds budget) {
  Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return common::fail(os_error("creating a Unix socket"));
  if (common::retry_eintr([&] { return ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr.sa), addr.len); }) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) return Knock::NotListening;
    return common::fail(os_error(fmt::format("connecting to {}", path.string())));
  }
  TRY(uid_t uid, peer_uid(sock));
  if (uid != ::geteuid())
    return common::failf("the launcher listening on {} belongs to another user (uid {})", path.string(), uid);
  set_timeouts(sock, budget);
  TRY_STATUS(sock.write_all(kRequest));
  auto answer = read_line(sock, 16);
  if (!answer || *answer != kAnswer) return common::failf("the running launcher did not answer on {}", path.string());
  return Knock::HandedOver;
}

}  // namespace

struct InstanceLock::State {
  Fd dir;
  Fd lock;
  Fd listener;
  fs::path socket_path;
  std::thread thread;
  std::atomic<bool> stopping{false};

  void answer(Fd conn, const OnSecondStart& on_second_start) {
    auto uid = peer_uid(conn);
    if (!uid) {
      logging::warn(kTarget, "second start: cannot tell who connected", {{"error", uid.error().chain()}});
      return;
    }
    if (*uid != ::geteuid()) {
      logging::warn(kTarget, "second start refused: another user", {{"uid", static_cast<uint64_t>(*uid)}});
      return;
    }
    set_timeouts(conn, std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout));
    auto line = read_line(conn, 64);
    if (!line || *line != kRequest) {
      logging::warn(kTarget, "second start: unexpected request");
      return;
    }
    logging::info(kTarget, "second start: showing the window");
    if (on_second_start) on_second_start();
    (void)conn.write_all(kAnswer);
  }

  void run(OnSecondStart on_second_start) {
    while (!stopping.load()) {
      int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping.load()) break;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        logging::error(kTarget, "second-start listener stopped", {{"error", common::os_error(errno)}});
        break;
      }
      answer(Fd(c), on_second_start);
    }
  }

  ~State() {
    stopping.store(true);
    if (listener) ::shutdown(listener.get(), SHUT_RDWR);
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
  state_->thread = std::thread([s, cb = std::move(on_second_start)]() mutable { s->run(std::move(cb)); });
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
      auto state = std::make_shared<InstanceLock::State>();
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
