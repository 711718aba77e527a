#include "auth/loopback_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "sys/runtime.hpp"

namespace auth::loopback {

namespace {

using std::chrono::milliseconds;

// How often the server's threads look at the stop flag.
constexpr milliseconds kPoll{100};
// The most body bytes read (and dropped) before an answer.
constexpr size_t kMaxDiscardedBody = 1 << 20;
// How long the peer's last bytes are drained after an answer, so that closing does not reset
// the connection before the browser has read the page.
constexpr milliseconds kLinger{500};
// Consecutive accept failures (no descriptors left, no memory) tolerated before the server
// reports an error; one poll interval apart.
constexpr int kMaxAcceptFailures = 50;

// How long a read may wait: `slice`, cut short by the deadline.
milliseconds read_wait(Clock::time_point now, Clock::time_point deadline, milliseconds slice) {
  if (deadline - now < slice) return std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
  return slice;
}

// Writes a last answer, then lets the peer's remaining bytes drain briefly before closing.
void answer_and_close(common::TcpStream& conn, std::string_view bytes) {
  if (conn.write_all(bytes)) {
    conn.shutdown_write();
    char sink[4096];
    auto until = Clock::now() + kLinger;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      auto n = conn.read_some(sink, sizeof sink, left);
      if (!n || !*n || **n == 0) break;
    }
  }
  conn.close();
}

}  // namespace

// ---- Exchange ------------------------------------------------------------------------------

Exchange::Exchange(Request request, common::TcpStream conn, std::string early_body, milliseconds idle,
                   Clock::time_point deadline)
    : request_(std::move(request)), conn_(std::move(conn)), early_body_(std::move(early_body)), idle_(idle),
      deadline_(deadline) {}

Exchange::~Exchange() {
  if (!answered_) drop();
}

bool Exchange::discard_body() {
  std::optional<uint64_t> length = request_.content_length();
  if (!length) return true;
  uint64_t have = std::min<uint64_t>(early_body_.size(), *length);
  early_body_.clear();
  if (have >= *length) return true;
  if (request_.expects_continue() && !conn_.write_all(kContinue)) return true;
  size_t left = static_cast<size_t>(std::min<uint64_t>(*length - have, kMaxDiscardedBody));
  char sink[4096];
  while (left > 0) {
    auto now = Clock::now();
    if (now >= deadline_) return false;
    auto n = conn_.read_some(sink, std::min(left, sizeof sink), read_wait(now, deadline_, idle_));
    if (!n) return true;
    if (!*n) return Clock::now() < deadline_;  // idle for too long: given up, as on a read failure
    if (**n == 0) return true;
    left -= **n;
  }
  return true;
}

void Exchange::respond(const Response& response) {
  if (answered_) return;
  answered_ = true;
  answer_and_close(conn_, response_bytes(response));
}

// ---- Server --------------------------------------------------------------------------------

// A connection waiting for its head. `evicted` asks its thread to close it and end.
struct Slot {
  Clock::time_point opened = Clock::now();
  std::atomic<bool> evicted{false};
};

struct Server::Shared {
  ServerOptions options;
  common::TcpListener listener;  // used and closed by the accept loop only
  sys::runtime::JoinHandle<void> accept_loop_done;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  bool handed_out = false;
  std::unique_ptr<Exchange> ready;
  std::optional<common::Error> failure;
  size_t active = 0;                         // connection tasks alive
  std::list<std::shared_ptr<Slot>> holding;  // connections that hold a slot, oldest first

  void serve_connection(common::TcpStream conn, const Slot& slot);
  void accept_loop();
  // Starts a task for a connection of the launcher's user, taking the oldest connection's
  // slot when all are held; false when it had to be closed.
  bool admit(common::TcpStream conn);
  void release(const std::shared_ptr<Slot>& slot);
  // Offers a complete request; false when one was offered first (or the server stops).
  bool offer(Request request, common::TcpStream& conn, std::string early_body);
};

bool Server::Shared::offer(Request request, common::TcpStream& conn, std::string early_body) {
  std::lock_guard lock(mu);
  if (stop || handed_out || ready) return false;
  ready = std::make_unique<Exchange>(std::move(request), std::move(conn), std::move(early_body), options.idle_timeout,
                                     options.deadline);
  cv.notify_all();
  return true;
}

void Server::Shared::serve_connection(common::TcpStream conn, const Slot& slot) {
  (void)conn.set_send_timeout(options.idle_timeout);
  std::string buf;
  char chunk[4096];
  const auto opened = Clock::now();
  auto last_read = opened;
  while (!stop && !slot.evicted) {
    auto now = Clock::now();
    if (now >= options.deadline) return;
    auto n = conn.read_some(chunk, sizeof chunk, read_wait(now, options.deadline, kPoll));
    if (!n) return;  // a reset connection
    now = Clock::now();
    if (now - opened >= options.head_timeout) return;  // a head that never ends: closed unanswered
    if (!*n) {
      if (now - last_read >= options.idle_timeout) return;  // idle: closed unanswered
      continue;
    }
    if (**n == 0) return;  // the peer gave up
    buf.append(chunk, **n);
    last_read = Clock::now();

    size_t end = find_head_end(buf);
    if (end == std::string::npos ? buf.size() > options.max_head : end > options.max_head) {
      answer_and_close(conn, response_bytes(Response{431, "text/plain; charset=UTF-8", "Request header too large"}));
      return;
    }
    if (end == std::string::npos) continue;
    std::optional<Request> request = parse_head(std::string_view(buf).substr(0, end));
    if (!request) {
      answer_and_close(conn, response_bytes(Response{400, "text/plain; charset=UTF-8", "Bad request"}));
      return;
    }
    if (!offer(std::move(*request), conn, buf.substr(end)))
      answer_and_close(conn, response_bytes(Response{503, "text/plain; charset=UTF-8", "Sign-in already handled"}));
    return;
  }
}

void Server::Shared::release(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mu);
  holding.remove(slot);
  --active;
  cv.notify_all();
}

bool Server::Shared::admit(common::TcpStream conn) {
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu);
    // Evicted connections end within one poll; this bounds the tasks meanwhile.
    if (active >= 2 * options.max_connections) return false;
    if (holding.size() >= options.max_connections) {
      holding.front()->evicted = true;
      holding.pop_front();
    }
    holding.push_back(slot);
    ++active;
  }
  // close() waits for every connection task before the shared state goes away. The task
  // holds its connection through a shared pointer: the runtime takes a copyable job.
  auto c = std::make_shared<common::TcpStream>(std::move(conn));
  if (sys::runtime::try_spawn_detached([this, slot, c] {
        serve_connection(std::move(*c), *slot);
        release(slot);
      }))
    return true;
  release(slot);
  return false;
}

void Server::Shared::accept_loop() {
  int failures = 0;
  while (!stop) {
    auto got = listener.accept(kPoll);
    if (!got) {
      if (++failures >= kMaxAcceptFailures) {
        std::lock_guard lock(mu);
        failure = std::move(got.error());
        cv.notify_all();
        break;
      }
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    failures = 0;
    if (!*got) continue;
    // Another user's connection (or one whose owner is already gone) is closed here, before
    // it can take a slot.
    auto owner = common::peer_uid(**got);
    if (!owner || !common::same_user(*owner)) continue;
    admit(std::move(**got));
  }
  listener.close();
}

common::Result<std::unique_ptr<Server>> Server::start(common::TcpListener listener, ServerOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = options;
  shared->listener = std::move(listener);
  try {
    shared->accept_loop_done = sys::runtime::spawn([s = shared.get()] { s->accept_loop(); });
  } catch (const std::system_error& e) {
    return common::fail(e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(shared)));
}

Server::~Server() { close(); }

common::Result<std::optional<std::unique_ptr<Exchange>>> Server::recv_timeout(milliseconds slice) {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait_for(lock, slice, [&] { return shared_->ready || shared_->failure || shared_->stop; });
  if (shared_->ready) {
    shared_->handed_out = true;
    return std::optional<std::unique_ptr<Exchange>>(std::move(shared_->ready));
  }
  if (shared_->failure) return common::fail(*shared_->failure);
  return std::optional<std::unique_ptr<Exchange>>{};
}

void Server::close() {
  if (!shared_) return;
  shared_->stop = true;
  if (shared_->accept_loop_done.valid()) shared_->accept_loop_done.join();
  std::unique_ptr<Exchange> unclaimed;
  {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->active == 0; });
    unclaimed = std::move(shared_->ready);
  }
  unclaimed.reset();  // a request nobody asked for gets the empty 500
}

}  // namespace auth::loopback
