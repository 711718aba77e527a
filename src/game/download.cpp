#include "game/download.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "sys/runtime.hpp"
#include "common/files.hpp"
#include "game/manifest_fetch.hpp"
#include "game/paths.hpp"
#include "game/verify.hpp"
#include "http/transfer.hpp"
#include "logging/logging.hpp"

namespace game::download {

namespace {

using common::Error;
using common::Result;
using common::Status;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "brivane_launcher_lib::game::download";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTotalTimeout = std::chrono::seconds(60);

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int close() {
    int rc = 0;
    if (fd >= 0) rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

std::unexpected<Error> os_fail(int err) { return common::fail(common::os_error(err)); }

// The shared, read-only part of a run plus its pacer, held by every worker.
struct Shared {
  Run run;
  http::TransferOptions client;
  std::unique_ptr<Pacer> pacer;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Result<DownloadOutcome>>> results;
  std::atomic<size_t> next{0};
};

// One GET of an object. Errors name `display` (the address without the token query).
Result<std::string> get_object(const Shared& sh, const std::string& request, const std::string& display,
                               uint64_t max_body) {
  http::TransferOptions o = sh.client;
  o.url = request;
  o.max_body = max_body;
  auto clean = [&](std::string text) {
    if (sh.run.token) text = cdn_token::scrub(text, *sh.run.token);
    return text;
  };
  auto r = http::perform(o);
  if (!r) return common::fail(Error(clean(r.error().message)).context(fmt::format("error sending request for url ({})", display)));
  if (r->status >= 400) {
    const char* what = r->status < 500 ? "client" : "server";
    return common::failf("HTTP status {} error ({}) for url ({})", what, install::status_line(r->status), display);
  }
  if (!r->body_complete)
    return common::fail(
        Error(clean(r->body_error)).context(fmt::format("error decoding response body for url ({})", display)));
  return std::move(r->body);
}

Status write_scratch(const fs::path& scratch, std::string_view body) {
  Fd f(::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) return os_fail(errno);
  const char* p = body.data();
  size_t left = body.size();
  while (left > 0) {
    ssize_t n = ::write(f.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(f.fd) != 0) return os_fail(errno);
  if (f.close() != 0) return os_fail(errno);
  return {};
}

// One attempt: fetch, check in memory, write, flush, check from disk. Answers the body length.
Result<uint64_t> fetch_attempt(const Shared& sh, const std::string& hash, const std::string& request,
                               const std::string& display, const fs::path& scratch) {
  TRY(std::string body, get_object(sh, request, display, sh.run.size_limits.for_object(hash)));
  std::string got = manifest::hash_of(body);
  if (got != hash) return common::failf("hash mismatch: expected {}, got {}", hash, got);
  TRY_STATUS(write_scratch(scratch, body));
  Result<std::string> on_disk = common::failf("readback task panicked");
  try {
    on_disk = verify::hash_file(scratch);
  } catch (const std::exception& e) {
    return common::fail(Error(e.what()).context("readback task panicked"));
  }
  if (!on_disk)
    return common::fail(std::move(on_disk.error()).context(fmt::format("re-reading {} to verify the write", scratch.string())));
  if (*on_disk != hash)
    return common::failf("post-write verification failed: expected {}, the bytes on disk hash to {}", hash, *on_disk);
  return static_cast<uint64_t>(body.size());
}

// One object, start to end (the worker holds its slot throughout, pacing sleep included).
Result<DownloadOutcome> fetch_one(Shared& sh, const std::string& hash) {
  const std::string display = object_address(sh.run.chunk_store_base, hash);
  const std::string request = sh.run.token ? sh.run.token->apply(display) : display;

  std::optional<fs::path> final_path = paths::cas_object_path(sh.run.install_root, hash);
  if (!final_path) return common::failf("invalid content hash {:?}", hash);
  std::error_code ec;
  fs::create_directories(final_path->parent_path(), ec);
  if (ec) return common::fail(common::os_error(ec.value()));

  const fs::path scratch = scratch_object_path(*final_path);
  Result<uint64_t> got = common::fail("no attempt made");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    got = fetch_attempt(sh, hash, request, display, scratch);
    if (got) break;
    std::string chain = got.error().chain();
    logging::warn(kTarget, "retry",
                  {{"target", "download"}, {"attempt", attempt}, {"url", display}, {"error", chain}});
    ::unlink(scratch.c_str());
  }
  if (!got) return common::fail(std::move(got.error()));

  if (::rename(scratch.c_str(), final_path->c_str()) != 0) {
    int err = errno;
    return common::fail(Error(common::os_error(err)).context(fmt::format("rename {} → {}", scratch.string(), final_path->string())));
  }
  if (sh.run.progress) sh.run.progress(*got);
  if (sh.pacer) {
    auto wait = sh.pacer->record(*got);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
  return DownloadOutcome{hash, *got};
}

void worker(std::shared_ptr<Shared> sh) {
  const size_t n = sh->run.missing.size();
  for (;;) {
    size_t i = sh->next.fetch_add(1);
    if (i >= n) return;
    Result<DownloadOutcome> r = common::fail("download task panicked");
    try {
      r = fetch_one(*sh, sh->run.missing[i]);
    } catch (const std::exception& e) {
      r = common::fail(Error(e.what()).context("download task panicked"));
    } catch (...) {
      r = common::fail("download task panicked");
    }
    {
      std::lock_guard lock(sh->mu);
      sh->results[i] = std::move(r);
    }
    sh->cv.notify_all();
  }
}

}  // namespace

std::atomic<uint64_t> SCRATCH_SEQ{0};

SizeLimits::SizeLimits(const manifest::Manifest& m) {
  for (const auto& b : m.bundles) {
    bundles_.try_emplace(b.hash, b.size);
  }
}

uint64_t SizeLimits::for_object(std::string_view hash) const {
  // Same hash, same bytes: a bundle's size is exact even if a chunk had the same content.
  auto it = bundles_.find(std::string(hash));
  return it == bundles_.end() ? kMaxChunkBytes : it->second;
}

double Pacer::wait_seconds(uint64_t total, uint64_t limit, double elapsed_seconds) {
  if (limit == 0) return 0.0;
  double target = static_cast<double>(total) / static_cast<double>(limit);
  return target > elapsed_seconds ? target - elapsed_seconds : 0.0;
}

std::chrono::nanoseconds Pacer::record(uint64_t bytes) {
  if (limit_ == 0) return std::chrono::nanoseconds(0);
  double wait;
  {
    std::lock_guard lock(mu_);
    total_ = bytes > UINT64_MAX - total_ ? UINT64_MAX : total_ + bytes;
    double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    wait = wait_seconds(total_, limit_, elapsed);
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(wait * 1e9));
}

unsigned parallelism_for(std::optional<unsigned> processors) {
  if (!processors || *processors == 0) return 8;
  return std::min(std::max(*processors, 2u), 16u);
}

unsigned default_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return parallelism_for(static_cast<unsigned>(n));
  }
  unsigned hw = std::thread::hardware_concurrency();
  return parallelism_for(hw ? std::optional<unsigned>(hw) : std::nullopt);
}

fs::path scratch_object_path(const fs::path& final_path) {
  uint64_t seq = SCRATCH_SEQ.fetch_add(1);
  std::string name = final_path.filename().string();
  if (name.empty()) name = "object";
  return final_path.parent_path() / fmt::format("{}.{}.{}.tmp", name, static_cast<uint32_t>(::getpid()), seq);
}

std::string object_address(std::string_view base, std::string_view hash) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view hex = manifest::hash_hex(hash);
  return fmt::format("{}/{}/{}", base, hex.substr(0, 2), hex);
}

Result<std::vector<DownloadOutcome>> download_all(Run run) {
  http::global_init();
  auto sh = std::make_shared<Shared>();
  // This run's client: connect time-out 10 s, 60 s per request, nothing else (no user agent,
  // no default headers; proxies only from the standard environment variables).
  sh->client.method = "GET";
  sh->client.connect_timeout = kConnectTimeout;
  sh->client.total_timeout = kTotalTimeout;
  sh->client.follow_redirects = true;
  sh->client.proxy.kind = http::ProxyChoice::Kind::Environment;
  sh->pacer = std::make_unique<Pacer>(run.bandwidth_limit, Clock::now());
  const size_t n = run.missing.size();
  sh->results.resize(n);
  unsigned workers = std::max(1u, run.concurrency);
  if (workers > n) workers = static_cast<unsigned>(std::max<size_t>(n, 1));
  sh->run = std::move(run);

  unsigned started = 0;
  for (unsigned w = 0; w < workers && n > 0; ++w) {
    try {
      sys::runtime::spawn_detached([sh] { worker(sh); });
      ++started;
    } catch (const std::exception& e) {
      if (started == 0) return common::fail(Error(e.what()).context("cannot start the download workers"));
      break;  // the workers that run take every object in turn
    }
  }

  std::vector<DownloadOutcome> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::unique_lock lock(sh->mu);
    sh->cv.wait(lock, [&] { return sh->results[i].has_value(); });
    Result<DownloadOutcome>& r = *sh->results[i];
    if (!r) return common::fail(r.error());
    out.push_back(*r);
  }
  return out;
}

}  // namespace game::download
