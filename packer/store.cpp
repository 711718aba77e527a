#include "store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "chunker.hpp"
#include "common/blake3.hpp"
#include "common/files.hpp"
#include "fsio.hpp"
#include "hash_cache.hpp"

namespace store {

namespace {

using hash_cache::CachedFile;
using hash_cache::HashCache;

// Small files read but not yet folded into a bundle, at most (beyond the pending bundle).
constexpr uint64_t kReadAheadBytes = 48ull << 20;
// Small files read by one worker task, at most.
constexpr size_t kSmallBatchFiles = 64;
constexpr uint64_t kSmallBatchBytes = 2ull << 20;
// Bundles being written at once, at most.
constexpr size_t kBundleWritesInFlight = 3;

// A fixed set of worker threads taking tasks in submission order.
class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, and everything queued is done
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Writes objects from several threads: each object of this run is written by one thread only
// (the temporary name is per object), and object folders are created once.
class Writer {
 public:
  Writer(fs::path root, const std::optional<fs::path>& upstream) : root_(std::move(root)), upstream_(upstream) {}

  common::Status write(std::string_view hash, std::span<const std::string_view> pieces) {
    {
      std::lock_guard lock(mutex_);
      if (!claimed_.emplace(hash).second) return {};
    }
    if (upstream_ && in_store(*upstream_, hash)) return {};
    const fs::path path = object_path(root_, hash);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return {};
    const fs::path folder = path.parent_path();
    bool made;
    {
      std::lock_guard lock(mutex_);
      made = folders_.contains(folder.native());
    }
    if (!made) {
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return common::fail(common::os_error(ec.value()));
      std::lock_guard lock(mutex_);
      folders_.insert(folder.native());
    }
    fs::path tmp = path;
    tmp += ".tmp";
    return fsio::replace(path, tmp, pieces);
  }

  // Flushes the folders that received objects, so the renames reach the disk too.
  void sync_folders() {
    std::lock_guard lock(mutex_);
    for (const auto& f : folders_) common::files::fsync_dir(f);
    if (!folders_.empty()) common::files::fsync_dir(root_);
  }

 private:
  fs::path root_;
  const std::optional<fs::path>& upstream_;
  std::mutex mutex_;
  std::unordered_set<std::string> claimed_;
  std::set<std::string> folders_;
};

// What the run does with one file, decided in list order before any file is read.
enum class Step {
  Small,    // read and hash; bundled
  Chunk,    // large: read through the chunker
  Trusted,  // large: the hash cache's entry stands for it
  Cached,   // large: same key as an earlier file of this run, whose result stands for it
};

struct Plan {
  Step step = Step::Small;
  uint64_t size = 0;
  std::string key;     // large files: the hash-cache key
  CachedFile trusted;  // Step::Trusted
};

// A worker's result for one file.
struct Outcome {
  bool done = false;
  common::Status status;
  std::string bytes;  // small files: the content
  std::string hash;
  std::vector<std::pair<std::string, uint64_t>> chunks;  // large files
};

std::string size_changed(const inputs::SourceFile& f, uint64_t expected, uint64_t got) {
  return fmt::format("{} changed while it was packed: its size was {} bytes, {} bytes were read",
                     inputs::lossy_text(f.path.native()), expected, got);
}

common::Status read_small(const inputs::SourceFile& file, uint64_t size, Outcome& out) {
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(common::os_error(errno));
  // One byte more than the size, to see a file that grew.
  std::string bytes(size + 1, '\0');
  size_t got = 0;
  int err = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (err) return common::fail(common::os_error(err));
  if (got != size) return common::fail(size_changed(file, size, got));
  bytes.resize(got);
  out.hash = manifest::hash_of(bytes);
  out.bytes = std::move(bytes);
  return {};
}

common::Status chunk_large(const inputs::SourceFile& file, uint64_t size, Writer& writer, Outcome& out) {
  static thread_local std::vector<uint8_t> buffer;
  static const chunker::Cutter cutter(chunker::kPackParams);
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(common::os_error(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  common::Blake3 whole;
  uint64_t total = 0;
  auto st = chunker::stream(fd, cutter, buffer, [&](std::span<const uint8_t> chunk) -> common::Status {
    whole.update(chunk);
    // The first chunk's hash is the whole-file hasher's state so far.
    const std::string hash = out.chunks.empty() ? manifest::hash_text(whole.finalize()) : manifest::hash_of(chunk);
    const std::string_view piece(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    TRY_STATUS(writer.write(hash, std::span<const std::string_view>(&piece, 1)));
    out.chunks.emplace_back(hash, chunk.size());
    total += chunk.size();
    return {};
  });
  ::close(fd);
  TRY_STATUS(st);
  if (total != size) return common::fail(size_changed(file, size, total));
  out.hash = manifest::hash_text(whole.finalize());
  return {};
}

bool entry_usable(const CachedFile& e, const fs::path& root, const std::optional<fs::path>& upstream) {
  // An entry whose names are not content hashes is not used (it could not name an object).
  if (!manifest::is_hash_text(e.hash)) return false;
  for (const auto& [hash, length] : e.chunks) {
    if (!manifest::is_hash_text(hash)) return false;
    if (in_store(root, hash)) continue;
    if (upstream && in_store(*upstream, hash)) continue;
    return false;
  }
  return true;
}

// Builds a bundle's record (without its hash) from the pending list, which it empties: the
// contents move into `pieces`, the members' blob positions into `blobs`.
PackedBundle assemble(std::vector<PendingFile>& pending, std::vector<std::string>& pieces,
                      std::vector<size_t>& blobs) {
  PackedBundle bundle;
  for (auto& p : pending) {
    bundle.members.push_back({p.rel, p.bytes.size(), bundle.size});
    bundle.size += p.bytes.size();
    pieces.push_back(std::move(p.bytes));
    blobs.push_back(p.blob);
  }
  pending.clear();
  return bundle;
}

std::string hash_pieces(const std::vector<std::string>& pieces) {
  common::Blake3 hasher;
  for (const auto& p : pieces) hasher.update(std::string_view(p));
  return manifest::hash_text(hasher.finalize());
}

std::vector<std::string_view> views(const std::vector<std::string>& pieces) {
  return {pieces.begin(), pieces.end()};
}

// Folds the workers' results in list order; owns the run's records.
class Packer {
 public:
  Packer(const std::vector<inputs::SourceFile>& files, fs::path root, const std::optional<fs::path>& upstream,
         HashCache& cache, unsigned threads)
      : files_(files), root_(std::move(root)), upstream_(upstream), cache_(cache), writer_(root_, upstream),
        threads_(threads) {}

  common::Result<PackResult> run() {
    // Plan in list order: sizes, cache keys and which cache entries stand for their files.
    std::optional<common::Error> stopped;  // metadata failure of file plans_.size()
    std::unordered_map<std::string, size_t> first_chunked;  // key -> file chunked for it
    std::unordered_map<std::string, CachedFile> trusted;     // key -> entry used
    plans_.reserve(files_.size());
    for (const auto& file : files_) {
      struct stat st;
      if (::stat(file.path.c_str(), &st) != 0) {
        stopped = common::Error(common::os_error(errno));
        break;
      }
      Plan plan;
      plan.size = static_cast<uint64_t>(st.st_size);
      if (plan.size >= kLargeFileSize) {
        auto ms = hash_cache::mtime_millis(st);
        if (!ms) {
          stopped = std::move(ms.error());
          break;
        }
        plan.key = hash_cache::key(file.path, plan.size, *ms);
        if (first_chunked.contains(plan.key)) {
          plan.step = Step::Cached;
        } else if (auto t = trusted.find(plan.key); t != trusted.end()) {
          plan.step = Step::Trusted;
          plan.trusted = t->second;
        } else if (auto e = cache_.find(plan.key); e != cache_.end() && entry_usable(e->second, root_, upstream_)) {
          plan.step = Step::Trusted;
          plan.trusted = e->second;
          trusted.emplace(plan.key, e->second);
        } else {
          plan.step = Step::Chunk;
          first_chunked.emplace(plan.key, plans_.size());
        }
      }
      plans_.push_back(std::move(plan));
    }

    auto folded = fold_all(stopped.has_value());
    // A bundle flushed before the failing step failed first.
    if (bundle_error_) return common::fail(std::move(*bundle_error_));
    if (!folded) return common::fail(std::move(folded.error()));
    if (stopped) return common::fail(std::move(*stopped));
    // The bundles' hashes, now known, go into their records and their members' blobs.
    for (size_t i = 0; i < bundle_jobs_.size(); ++i) {
      result_.bundles[i].hash = bundle_jobs_[i]->hash;
      for (size_t pos : bundle_jobs_[i]->blobs) result_.blobs[pos].bundle = bundle_jobs_[i]->hash;
    }
    writer_.sync_folders();
    return std::move(result_);
  }

 private:
  // Runs the workers over the planned files and folds each result in order.
  common::Status fold_all(bool stopped) {
    const size_t n = plans_.size();
    outcomes_ = std::vector<Outcome>(n);
    Pool pool(threads_);
    pool_ = &pool;
    size_t next = 0;
    uint64_t ahead_bytes = 0;
    const size_t max_ahead = 256 + static_cast<size_t>(threads_) * 8;
    common::Status status;
    for (size_t m = 0; m < n && status; ++m) {
      while (next < n && (next == m || (next - m < max_ahead && ahead_bytes + small_bytes(next) <= kReadAheadBytes))) {
        // Neighbouring small files go to a worker together.
        size_t end = next + 1;
        uint64_t batch = small_bytes(next);
        if (plans_[next].step == Step::Small) {
          while (end < n && plans_[end].step == Step::Small && end - next < kSmallBatchFiles &&
                 batch + plans_[end].size <= kSmallBatchBytes &&
                 ahead_bytes + batch + plans_[end].size <= kReadAheadBytes) {
            batch += plans_[end].size;
            ++end;
          }
        }
        ahead_bytes += batch;
        dispatch(pool, next, end);
        next = end;
      }
      {
        std::unique_lock lock(mutex_);
        done_cv_.wait(lock, [&] { return outcomes_[m].done; });
      }
      ahead_bytes -= small_bytes(m);
      status = fold(m);
    }
    // Work queued after a failure is skipped; bundle writes still finish.
    if (!status) cancelled_ = true;
    if (status && !stopped && !pending_.empty()) status = flush();
    wait_bundle_writes();
    pool_ = nullptr;
    return status;  // the pool drains (skipping cancelled work) and joins here
  }

  uint64_t small_bytes(size_t i) const { return plans_[i].step == Step::Small ? plans_[i].size : 0; }

  // Hands the files [first, end) to one worker (several only when all are small).
  void dispatch(Pool& pool, size_t first, size_t end) {
    const Step step = plans_[first].step;
    if (step == Step::Trusted || step == Step::Cached) {
      outcomes_[first].done = true;
      return;
    }
    pool.submit([this, first, end, step] {
      std::vector<common::Status> results(end - first);
      for (size_t i = first; i < end && !cancelled_; ++i) {
        results[i - first] = step == Step::Small ? read_small(files_[i], plans_[i].size, outcomes_[i])
                                                 : chunk_large(files_[i], plans_[i].size, writer_, outcomes_[i]);
      }
      std::lock_guard lock(mutex_);
      for (size_t i = first; i < end; ++i) {
        outcomes_[i].status = std::move(results[i - first]);
        outcomes_[i].done = true;
      }
      done_cv_.notify_all();
    });
  }

  // One file's result, in list order.
  common::Status fold(size_t i) {
    Plan& plan = plans_[i];
    Outcome& out = outcomes_[i];
    TRY_STATUS(out.status);
    const auto& file = files_[i];
    auto dests = inputs::destinations(file);
    if (plan.step == Step::Small) {
      TRY_STATUS(check_destinations(file, dests, out.hash));
      if (auto it = index_.find(out.hash); it != index_.end()) {
        append(result_.blobs[it->second].destinations, dests);
        out.bytes = std::string();
        return {};
      }
      const size_t pos = add_blob(out.hash, plan.size, std::nullopt, std::move(dests));
      pending_bytes_ += out.bytes.size();
      pending_.push_back({file.rel, std::move(out.bytes), pos});
      if (pending_bytes_ >= kBundleThreshold) TRY_STATUS(flush());
      return {};
    }
    std::string hash;
    std::vector<std::string> chunks;
    if (plan.step == Step::Chunk) {
      CachedFile entry{out.hash, std::move(out.chunks)};
      hash = entry.hash;
      for (const auto& c : entry.chunks) chunks.push_back(c.first);
      cache_.insert_or_assign(plan.key, std::move(entry));
    } else {
      const CachedFile& entry = plan.step == Step::Trusted ? plan.trusted : cache_.at(plan.key);
      hash = entry.hash;
      for (const auto& c : entry.chunks) chunks.push_back(c.first);
    }
    TRY_STATUS(check_destinations(file, dests, hash));
    if (auto it = index_.find(hash); it != index_.end()) {
      append(result_.blobs[it->second].destinations, dests);
      return {};
    }
    add_blob(hash, plan.size, std::move(chunks), std::move(dests));
    return {};
  }

  size_t add_blob(const std::string& hash, uint64_t size, std::optional<std::vector<std::string>> chunks,
                  std::vector<manifest::Destination> dests) {
    const size_t pos = result_.blobs.size();
    result_.blobs.push_back({hash, size, std::move(chunks), std::nullopt, std::move(dests)});
    index_.emplace(hash, pos);
    return pos;
  }

  static void append(std::vector<manifest::Destination>& to, std::vector<manifest::Destination>& from) {
    for (auto& d : from) to.push_back(std::move(d));
  }

  // Two different contents must not be installed at one place.
  common::Status check_destinations(const inputs::SourceFile& file, const std::vector<manifest::Destination>& dests,
                                    const std::string& hash) {
    for (const auto& d : dests) {
      auto [it, fresh] = placed_.try_emplace({static_cast<int>(d.platform), d.path}, hash, i_path(file));
      if (!fresh && it->second.first != hash)
        return common::failf("{} and {} have different contents but are both installed at {} ({})",
                             it->second.second, i_path(file), d.path, manifest::platform_name(d.platform));
    }
    return {};
  }
  static std::string i_path(const inputs::SourceFile& f) { return inputs::lossy_text(f.path.native()); }

  // Flushes the pending list as one bundle. Its hashing and writing run on a worker; the hash
  // is filled into the records once every bundle is done.
  common::Status flush() {
    auto job = std::make_shared<BundleJob>();
    result_.bundles.push_back(assemble(pending_, job->pieces, job->blobs));
    pending_bytes_ = 0;
    bundle_jobs_.push_back(job);
    // Keep at most a few bundles in memory while they are written.
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait(lock, [&] { return bundle_writes_ < kBundleWritesInFlight; });
      ++bundle_writes_;
    }
    pool_->submit([this, job] {
      job->hash = hash_pieces(job->pieces);
      const auto v = views(job->pieces);
      auto st = writer_.write(job->hash, v);
      job->pieces.clear();
      job->pieces.shrink_to_fit();
      std::lock_guard lock(mutex_);
      if (!st && !bundle_error_) bundle_error_ = std::move(st.error());
      --bundle_writes_;
      done_cv_.notify_all();
    });
    return {};
  }

  void wait_bundle_writes() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return bundle_writes_ == 0; });
  }

  const std::vector<inputs::SourceFile>& files_;
  fs::path root_;
  const std::optional<fs::path>& upstream_;
  HashCache& cache_;
  Writer writer_;
  unsigned threads_;

  std::vector<Plan> plans_;
  std::vector<Outcome> outcomes_;
  std::atomic<bool> cancelled_{false};
  Pool* pool_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  size_t bundle_writes_ = 0;
  std::optional<common::Error> bundle_error_;
  struct BundleJob {
    std::vector<std::string> pieces;
    std::vector<size_t> blobs;
    std::string hash;
  };
  std::vector<std::shared_ptr<BundleJob>> bundle_jobs_;

  PackResult result_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<PendingFile> pending_;
  uint64_t pending_bytes_ = 0;
  std::map<std::pair<int, std::string>, std::pair<std::string, std::string>> placed_;
};

}  // namespace

fs::path object_path(const fs::path& root, std::string_view hash) {
  const std::string_view hex = manifest::hash_hex(hash);
  return root / hex.substr(0, 2) / hex;
}

bool in_store(const fs::path& root, std::string_view hash) {
  if (manifest::hash_hex(hash).size() < 2) return false;
  struct stat st;
  return ::stat(object_path(root, hash).c_str(), &st) == 0;
}

common::Status write_object(const fs::path& store_root, std::string_view hash,
                            std::span<const std::string_view> pieces, const std::optional<fs::path>& upstream) {
  if (upstream && in_store(*upstream, hash)) return {};
  const fs::path path = object_path(store_root, hash);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return common::fail(common::os_error(ec.value()));
  fs::path tmp = path;
  tmp += ".tmp";
  TRY_STATUS(fsio::replace(path, tmp, pieces));
  common::files::fsync_dir(path.parent_path());
  return {};
}

common::Status flush_bundle(std::vector<PendingFile>& pending, std::vector<PackedBlob>& blobs,
                            std::vector<PackedBundle>& bundles, const fs::path& store_root,
                            const std::optional<fs::path>& upstream) {
  std::vector<std::string> pieces;
  std::vector<size_t> members;
  PackedBundle bundle = assemble(pending, pieces, members);
  bundle.hash = hash_pieces(pieces);
  const auto v = views(pieces);
  TRY_STATUS(write_object(store_root, bundle.hash, v, upstream));
  for (size_t pos : members) blobs[pos].bundle = bundle.hash;
  bundles.push_back(std::move(bundle));
  return {};
}

common::Result<PackResult> pack(const std::vector<inputs::SourceFile>& files, const fs::path& output,
                                const std::optional<fs::path>& upstream,
                                const std::optional<fs::path>& hash_cache_path, Options options) {
  const fs::path root = output / "store";
  TRY(HashCache cache, hash_cache::load(hash_cache_path));
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  Packer packer(files, root, upstream, cache, threads);
  TRY(PackResult result, packer.run());
  if (hash_cache_path) TRY_STATUS(hash_cache::save(*hash_cache_path, cache));
  fmt::print(stderr, "packed {} blobs, {} bundles\n", result.blobs.size(), result.bundles.size());
  return result;
}

}  // namespace store
