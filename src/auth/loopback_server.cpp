#include "auth/loopback_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"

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

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Where the head ends (just past its empty line), or npos. Lines may end in CRLF or LF.
size_t find_head_end(std::string_view buf) {
  for (size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a request head (without its final empty line). None when it is not one.
std::optional<Request> parse_head(std::string_view head) {
  std::vector<std::string_view> lines = split_lines(head);
  // Empty lines before the request line are skipped, as RFC 9112 allows.
  size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i == lines.size()) return std::nullopt;

  std::string_view line = lines[i++];
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || !version.starts_with("HTTP/1.")) return std::nullopt;
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;

  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  for (; i < lines.size(); ++i) {
    std::string_view h = lines[i];
    if (h.empty()) continue;
    if (h.front() == ' ' || h.front() == '\t') return std::nullopt;  // obsolete line folding
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return std::nullopt;
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim_ows(h.substr(colon + 1))));
  }
  return r;
}

std::string response_bytes(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  if (!response.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", response.content_type);
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += response.body;
  return out;
}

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

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// ---- Exchange ------------------------------------------------------------------------------

Exchange::Exchange(Request request, common::TcpStream conn, std::string early_body, milliseconds idle,
                   Clock::time_point deadline)
    : request_(std::move(request)), conn_(std::move(conn)), early_body_(std::move(early_body)), idle_(idle),
      deadline_(deadline) {}

Exchange::~Exchange() {
  if (!answered_) drop();
}

bool Exchange::discard_body() {
  auto length_text = request_.header("Content-Length");
  if (!length_text || length_text->empty() || length_text->size() > 18) return true;
  size_t length = 0;
  for (char c : *length_text) {
    if (c < '0' || c > '9') return true;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  size_t have = std::min(early_body_.size(), length);
  early_body_.clear();
  if (have >= length) return true;
  if (auto expect = request_.header("Expect"); expect && ascii_iequal(*expect, "100-continue")) {
    if (!conn_.write_all("HTTP/1.1 100 Continue\r\n\r\n")) return true;
  }
  size_t left = std::min(length - have, kMaxDiscardedBody);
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
  common::TcpListener listener;  // used and closed by the accept thread only
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  bool handed_out = false;
  std::unique_ptr<Exchange> ready;
  std::optional<common::Error> failure;
  size_t active = 0;                         // connection threads alive
  std::list<std::shared_ptr<Slot>> holding;  // connections that hold a slot, oldest first

  void serve_connection(common::TcpStream conn, const Slot& slot);
  void accept_loop();
  // Starts a thread for a connection of the launcher's user, taking the oldest connection's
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
    // Evicted connections end within one poll; this bounds the threads meanwhile.
    if (active >= 2 * options.max_connections) return false;
    if (holding.size() >= options.max_connections) {
      holding.front()->evicted = true;
      holding.pop_front();
    }
    holding.push_back(slot);
    ++active;
  }
  // close() waits for every connection thread before the shared state goes away.
  try {
    std::thread([this, slot, c = std::move(conn)]() mutable {
      serve_connection(std::move(c), *slot);
      release(slot);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    release(slot);
    return false;
  }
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
    shared->accept_thread = std::thread([s = shared.get()] { s->accept_loop(); });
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
  if (shared_->accept_thread.joinable()) shared_->accept_thread.join();
  std::unique_ptr<Exchange> unclaimed;
  {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return shared_->active == 0; });
    unclaimed = std::move(shared_->ready);
  }
  unclaimed.reset();  // a request nobody asked for gets the empty 500
}

}  // namespace auth::loopback
