#include "game/download.hpp"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "sys/runtime.hpp"
#include "common/atomic_file.hpp"
#include "common/workers.hpp"
#include "game/manifest_fetch.hpp"
#include "game/paths.hpp"
#include "game/verify.hpp"
#include "http/status.hpp"
#include "http/transfer.hpp"
#include "logging/logging.hpp"

namespace game::download {

namespace {

using common::Error;
using common::Result;
using common::Status;
using manifest::ContentHash;
using Clock = std::chrono::steady_clock;

constexpr logging::Logger log{"brivane_launcher_lib::game::download", "download"};
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// Counts the scratch names this process made.
std::atomic<uint64_t> scratch_seq{0};

// The shared, read-only part of a run plus its pacer, held by every worker.
struct Shared {
  Run run;
  http::TransferOptions client;
  std::unique_ptr<Pacer> pacer;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Result<DownloadOutcome>>> results;
  std::atomic<size_t> next{0};
  // Set once an object failed: the workers take no further object.
  std::atomic<bool> stop{false};
  unsigned running = 0;  // workers not yet ended (under mu)
};

// Bytes of a body gathered before each write to the scratch file.
constexpr size_t kWriteBuffer = size_t{256} << 10;

// One GET of an object, its body streamed into `writer` (the body of an error reply is read
// and dropped). Errors name `display` (the address without the token query).
Status get_object(const Shared& sh, const std::string& request, const std::string& display, uint64_t max_body,
                  ObjectWriter& writer) {
  http::TransferOptions o = sh.client;
  o.url = request;
  o.max_body = max_body;
  bool keep = true;
  o.on_reply = [&keep](uint16_t status, const std::vector<http::Header>&) {
    keep = status < 400;
    return true;
  };
  o.on_body = [&](std::string_view piece) {
    if (keep) writer.take(piece);
    return true;
  };
  auto clean = [&](std::string text) {
    if (sh.run.token) text = cdn_token::scrub(text, *sh.run.token);
    return text;
  };
  auto r = http::perform(o);
  if (!r)
    return common::fail(
        Error(clean(r.error().message)).context(fmt::format("error sending request for url ({})", display)));
  if (r->status >= 400) {
    const char* what = r->status < 500 ? "client" : "server";
    return common::failf("HTTP status {} error ({}) for url ({})", what, http::status_line(r->status), display);
  }
  if (!r->body_complete)
    return common::fail(
        Error(clean(r->body_error)).context(fmt::format("error decoding response body for url ({})", display)));
  return {};
}

// One attempt: fetch into a scratch file, checked as it came and again from disk. Answers the
// scratch file, flushed and not yet renamed, and the body length.
struct Fetched {
  common::AtomicFile scratch;
  uint64_t bytes = 0;
};

Result<Fetched> fetch_attempt(const Shared& sh, const ContentHash& hash, const std::string& request,
                              const std::string& display, const fs::path& final_path, const fs::path& scratch,
                              const common::Fd& folder) {
  ObjectWriter writer(final_path, scratch, &folder);
  TRY_STATUS(get_object(sh, request, display, sh.run.size_limits.for_object(hash), writer));
  TRY(common::AtomicFile file, writer.finish(hash));
  return Fetched{std::move(file), writer.bytes()};
}

// Renames the flushed scratch file to the object's name. A scratch file's failures are the bare
// system error, but for the rename's.
Status publish(common::AtomicFile& scratch) {
  const std::string from = scratch.temp_path().string(), to = scratch.target().string();
  TRY_STATUS(scratch.close());
  if (auto renamed = scratch.commit(); !renamed)
    return common::fail(std::move(renamed.error()).context("rename {} \u2192 {}", from, to));
  return {};
}

// One object, start to end (the worker holds its slot throughout, pacing sleep included).
Result<DownloadOutcome> fetch_one(Shared& sh, const ContentHash& hash) {
  const std::string display = object_address(sh.run.chunk_store_base, hash);
  const std::string request = sh.run.token ? sh.run.token->apply(display) : display;

  const fs::path final_path = paths::cas_object_path(sh.run.install_root, hash);
  // A store folder that is a link would send the object out of the install root.
  TRY(const common::Fd folder, paths::ensure_object_folder(sh.run.install_root, hash));

  const fs::path scratch = scratch_object_path(final_path);
  Result<Fetched> got = common::fail("no attempt made");
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    got = fetch_attempt(sh, hash, request, display, final_path, scratch, folder);
    if (got) break;  // a failed attempt's scratch file is gone with it
    std::string chain = got.error().chain();
    log.warn("retry", {{"attempt", attempt}, {"url", display}, {"error", chain}});
  }
  if (!got) return common::fail(std::move(got.error()));

  TRY_STATUS(publish(got->scratch));
  if (sh.run.progress) sh.run.progress(got->bytes);
  if (sh.pacer) {
    auto wait = sh.pacer->record(got->bytes);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
  }
  return DownloadOutcome{hash, got->bytes};
}

// Marks the worker ended, however it ends.
struct WorkerExit {
  Shared& sh;
  ~WorkerExit() {
    {
      std::lock_guard lock(sh.mu);
      --sh.running;
    }
    sh.cv.notify_all();
  }
};

void worker(std::shared_ptr<Shared> sh) {
  WorkerExit exit_mark{*sh};
  const size_t n = sh->run.missing.size();
  while (!sh->stop.load()) {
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
    if (!r) sh->stop.store(true);
    {
      std::lock_guard lock(sh->mu);
      sh->results[i] = std::move(r);
    }
    sh->cv.notify_all();
  }
}

}  // namespace

ObjectWriter::ObjectWriter(fs::path final_path, fs::path scratch, const common::Fd* folder)
    : final_path_(std::move(final_path)), scratch_(std::move(scratch)), folder_(folder) {}

bool ObjectWriter::open_scratch() {
  if (file_) return true;
  if (write_error_) return false;
  // The store's folders are not flushed: an object whose rename is lost is fetched again.
  auto f = common::AtomicFile::create(final_path_, {.mode = 0666,
                                                    .temp_name = scratch_.filename().string(),
                                                    .sync_folder = false,
                                                    .folder = folder_,
                                                    .bare_errors = true});
  if (!f) {
    write_error_ = std::move(f.error());
    return false;
  }
  file_.emplace(std::move(*f));
  buffer_.reserve(kWriteBuffer);
  return true;
}

void ObjectWriter::write_out() {
  if (!file_ || buffer_.empty()) return;
  if (auto w = file_->write(buffer_); !w) {
    write_error_ = std::move(w.error());
    file_->discard();
    file_.reset();
    buffer_ = std::string();
  }
  buffer_.clear();
}

void ObjectWriter::take(std::string_view piece) {
  hasher_.update(piece);
  bytes_ += piece.size();
  if (!open_scratch()) return;
  if (buffer_.size() + piece.size() > kWriteBuffer) write_out();
  if (!file_) return;
  if (piece.size() >= kWriteBuffer) {
    if (auto w = file_->write(piece); !w) {
      write_error_ = std::move(w.error());
      file_->discard();
      file_.reset();
    }
    return;
  }
  buffer_.append(piece);
}

Result<common::AtomicFile> ObjectWriter::finish(const ContentHash& expected) {
  ContentHash got(hasher_.finalize());
  if (got != expected) {
    file_.reset();
    return common::failf("hash mismatch: expected {}, got {}", expected, got);
  }
  open_scratch();  // an empty body made none yet
  write_out();
  if (write_error_) return common::fail(std::move(*write_error_));
  TRY_STATUS(file_->flush());
  buffer_ = std::string();
  Result<ContentHash> on_disk = common::failf("readback task panicked");
  try {
    on_disk = verify::hash_file(scratch_);
  } catch (const std::exception& e) {
    return common::fail(Error(e.what()).context("readback task panicked"));
  }
  if (!on_disk)
    return common::fail(
        std::move(on_disk.error()).context(fmt::format("re-reading {} to verify the write", scratch_.string())));
  if (*on_disk != expected)
    return common::failf("post-write verification failed: expected {}, the bytes on disk hash to {}", expected,
                         *on_disk);
  common::AtomicFile out = std::move(*file_);
  file_.reset();
  return out;
}

SizeLimits::SizeLimits(const manifest::Manifest& m) {
  for (const auto& b : m.bundles) {
    bundles_.try_emplace(b.hash, b.size);
  }
}

uint64_t SizeLimits::for_object(const ContentHash& hash) const {
  // Same hash, same bytes: a bundle's size is exact even if a chunk had the same content.
  auto it = bundles_.find(hash);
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

unsigned default_parallelism() { return parallelism_for(common::usable_cpus()); }

fs::path scratch_object_path(const fs::path& final_path) {
  uint64_t seq = scratch_seq.fetch_add(1);
  std::string name = final_path.filename().string();
  if (name.empty()) name = "object";
  return final_path.parent_path() / fmt::format("{}.{}.{}.tmp", name, static_cast<uint32_t>(::getpid()), seq);
}

std::string object_address(std::string_view base, const ContentHash& hash) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/{}", base, manifest::object_path(hash));
}

Result<std::vector<DownloadOutcome>> download_all(Run run) {
  http::global_init();
  auto sh = std::make_shared<Shared>();
  // This run's client: connect time-out 10 s, a request given up once it stalls, nothing else
  // (no user agent, no default headers; proxies only from the standard environment variables).
  sh->client.method = "GET";
  sh->client.connect_timeout = kConnectTimeout;
  sh->client.low_speed_time = run.stall_time;
  sh->client.low_speed_bytes = kStallBytesPerSecond;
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
    {
      std::lock_guard lock(sh->mu);
      ++sh->running;
    }
    try {
      sys::runtime::spawn_detached([sh] { worker(sh); });
      ++started;
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(sh->mu);
        --sh->running;
      }
      if (started == 0) return common::fail(Error(e.what()).context("cannot start the download workers"));
      break;  // the workers that run take every object in turn
    }
  }

  // Once an object has failed, no further one is started, and the run returns only when every
  // started object has ended: no worker is left writing scratch files into the store after the
  // run (and its install lock) is gone.
  std::unique_lock lock(sh->mu);
  sh->cv.wait(lock, [&] { return sh->running == 0; });
  std::vector<DownloadOutcome> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::optional<Result<DownloadOutcome>>& r = sh->results[i];
    if (!r) continue;  // never started: an earlier object failed
    if (!*r) return common::fail(r->error());
    out.push_back(**r);
  }
  if (out.size() != n) return common::fail("download stopped before every object was fetched");
  return out;
}

}  // namespace game::download
