#include "store.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "chunker.hpp"
#include "common/atomic_file.hpp"
#include "common/blake3.hpp"
#include "common/fd.hpp"
#include "hash_cache.hpp"

namespace store {

namespace {

using hash_cache::CachedFile;
using hash_cache::HashCache;
using manifest::ContentHash;

// Small files read but not yet folded into a bundle, at most (beyond the pending bundle).
constexpr uint64_t kReadAheadBytes = 16ull << 20;
// Small files read by one worker task, at most.
constexpr size_t kSmallBatchFiles = 64;
constexpr uint64_t kSmallBatchBytes = 2ull << 20;
// A pending bundle's contents are hashed on a worker in segments of about this many bytes as
// its members arrive, so that little is left to hash when it is flushed.
constexpr uint64_t kHashSegmentBytes = 4ull << 20;
// Bundles being written at once, at most.
constexpr size_t kBundleWritesInFlight = 1;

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

// Memory for small files' contents: blocks that are mapped once (as huge pages where the
// system allows) and handed out again once every file in them is done with, so that reading a
// file seldom touches fresh pages. Slots are taken by one thread (in list order); they are given
// back from any thread.
class SmallMemory {
 public:
  static constexpr size_t kBlockSize = 4ull << 20;  // a multiple of the 2 MiB huge page

  SmallMemory() = default;
  ~SmallMemory() {
    for (const auto& b : blocks_) ::munmap(b.base, kBlockSize);
  }
  SmallMemory(const SmallMemory&) = delete;
  SmallMemory& operator=(const SmallMemory&) = delete;

  struct Slot {
    char* data = nullptr;
    size_t block = 0;
  };

  // `size` bytes (at most kBlockSize); a null slot when no memory could be mapped.
  Slot take(size_t size) {
    std::lock_guard lock(mutex_);
    if (current_ == kNone || blocks_[current_].used + size > kBlockSize) {
      if (current_ != kNone) {
        const size_t old = current_;
        current_ = kNone;
        if (blocks_[old].users == 0) recycle(old);
      }
      if (!free_.empty()) {
        current_ = free_.back();
        free_.pop_back();
      } else {
        void* base = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return {};
        ::madvise(base, kBlockSize, MADV_HUGEPAGE);
        blocks_.push_back({static_cast<char*>(base), 0, 0});
        current_ = blocks_.size() - 1;
      }
    }
    Block& b = blocks_[current_];
    Slot slot{b.base + b.used, current_};
    b.used += size;
    ++b.users;
    return slot;
  }

  // One slot of `block` is no longer needed.
  void give_back(size_t block) {
    std::lock_guard lock(mutex_);
    if (--blocks_[block].users == 0 && block != current_) recycle(block);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  struct Block {
    char* base;
    size_t used;
    size_t users;
  };
  void recycle(size_t block) {
    blocks_[block].used = 0;
    free_.push_back(block);
  }

  std::mutex mutex_;
  std::vector<Block> blocks_;
  std::vector<size_t> free_;
  size_t current_ = kNone;
};

// Writes objects from several threads: each object of this run is written by one thread only
// (the temporary name is per object), and object folders are created once.
class Writer {
 public:
  Writer(fs::path root, const std::optional<fs::path>& upstream) : root_(std::move(root)), upstream_(upstream) {}

  // Puts one object (the concatenation of `pieces`) into the store, unless it is in the
  // upstream store or anything exists at its path already (an existing object is never read
  // or compared).
  common::Status write(const ContentHash& hash, std::span<const std::string_view> pieces) {
    {
      std::lock_guard lock(mutex_);
      if (!claimed_.emplace(hash).second) return {};
    }
    if (upstream_ && in_store(*upstream_, hash)) return {};
    const fs::path path = manifest::object_path(root_, hash);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return {};
    TRY_STATUS(make_folder(path.parent_path()));
    // The folders are flushed once at the end (sync_folders).
    TRY(common::AtomicFile file, common::AtomicFile::create(path, {.sync_folder = false,
                                                                   .wording = common::AtomicFile::kBareErrors}));
    for (std::string_view piece : pieces) TRY_STATUS(file.write(piece));
    return file.commit();
  }

  // Flushes the folders that received objects, so the renames reach the disk too.
  void sync_folders() {
    std::lock_guard lock(mutex_);
    for (const auto& f : folders_) common::sync_dir(f);
    if (!folders_.empty()) common::sync_dir(root_);
  }

 private:
  common::Status make_folder(const fs::path& folder) {
    {
      std::lock_guard lock(mutex_);
      if (folders_.contains(folder.native())) return {};
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return common::fail(common::Error::from(ec));
    std::lock_guard lock(mutex_);
    folders_.insert(folder.native());
    return {};
  }

  fs::path root_;
  const std::optional<fs::path>& upstream_;
  std::mutex mutex_;
  std::unordered_set<ContentHash> claimed_;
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
  SmallMemory::Slot slot;  // small files: where the content was read to (its size + 1 bytes)
  ContentHash hash;
  std::vector<std::pair<ContentHash, uint64_t>> chunks;  // large files
};

std::string size_changed(const inputs::SourceFile& f, uint64_t expected, uint64_t got) {
  return fmt::format("{} changed while it was packed: its size was {} bytes, {} bytes were read",
                     inputs::lossy_text(f.path.native()), expected, got);
}

common::Status read_small(const inputs::SourceFile& file, uint64_t size, Outcome& out) {
  if (!out.slot.data) return common::fail(common::os_error(ENOMEM));
  TRY(common::Fd fd, inputs::open_source(file));
  // One byte more than the size, to see a file that grew.
  TRY(size_t got, fd.read_full(out.slot.data, size + 1));
  if (got != size) return common::fail(size_changed(file, size, got));
  out.hash = ContentHash::of(std::string_view(out.slot.data, got));
  return {};
}

common::Status chunk_large(const inputs::SourceFile& file, uint64_t size, Writer& writer, Outcome& out) {
  static thread_local chunker::Buffer buffer;
  static const chunker::Cutter cutter(chunker::kPackParams);
  TRY(common::Fd fd, inputs::open_source(file));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  common::Blake3 whole;
  uint64_t total = 0;
  TRY_STATUS(chunker::stream(fd, cutter, buffer, [&](std::span<const uint8_t> chunk) -> common::Status {
    whole.update(chunk);
    // The first chunk's hash is the whole-file hasher's state so far.
    const ContentHash hash = out.chunks.empty() ? ContentHash(whole.finalize()) : ContentHash::of(chunk);
    const std::string_view piece(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    TRY_STATUS(writer.write(hash, std::span<const std::string_view>(&piece, 1)));
    out.chunks.emplace_back(hash, chunk.size());
    total += chunk.size();
    return {};
  }));
  if (total != size) return common::fail(size_changed(file, size, total));
  out.hash = ContentHash(whole.finalize());
  return {};
}

// Files larger than one maximum chunk are cut on the thread that reads them while helper
// threads hash and store the chunks and hash the whole file in pieces; one such file at a
// time, so that memory holds one window of the file whatever the release.
class BigFiles {
 public:
  // Bytes of the file held at once: a maximum chunk for the cutter plus what is read ahead.
  static constexpr size_t kWindow = size_t{40} << 20;
  // The whole file is hashed in pieces of this size, cut at multiples of it.
  static constexpr size_t kPiece = size_t{1} << 20;

  BigFiles(Writer& writer, unsigned helpers) : writer_(writer), helpers_count_(std::max(1u, helpers)) {}

  common::Status chunk(const inputs::SourceFile& file, uint64_t size, Outcome& out) {
    std::lock_guard one_at_a_time(run_mutex_);
    if (!helpers_) helpers_ = std::make_unique<Pool>(helpers_count_);
    TRY(common::Fd fd, common::open_regular(file.path));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::deque<ChunkJob> chunks;
    std::deque<common::ChainingValue> pieces;
    const common::Status read = cut_all(fd, chunks, pieces);
    wait_idle();
    // Every chunk was cut before the read that failed, so its failure comes first.
    uint64_t total = 0;
    for (ChunkJob& c : chunks) {
      TRY_STATUS(c.status);
      out.chunks.emplace_back(c.hash, c.length);
      total += c.length;
    }
    TRY_STATUS(read);
    if (total != size || chunks.empty()) return common::fail(size_changed(file, size, total));
    // A file of one piece is one chunk, whose hash is the file's.
    out.hash = pieces.size() == 1
                   ? chunks.front().hash
                   : ContentHash(common::join_pieces(std::vector<common::ChainingValue>(pieces.begin(), pieces.end())));
    return {};
  }

 private:
  struct ChunkJob {
    uint64_t length = 0;
    ContentHash hash;
    common::Status status;
  };

  // Reads the file through the window, handing out pieces and chunks as they are complete.
  // The window's unconsumed tail moves to its front only once the helpers are done with it.
  common::Status cut_all(const common::Fd& fd, std::deque<ChunkJob>& chunks, std::deque<common::ChainingValue>& pieces) {
    static const chunker::Cutter cutter(chunker::kPackParams);
    const size_t need = cutter.params().max_size;
    uint8_t* buf = buffer_.reserve(kWindow);
    uint64_t base = 0;       // file offset of buf[0]
    size_t filled = 0;       // bytes held
    size_t cut_at = 0;       // first byte not yet in a chunk
    uint64_t next_piece = 0; // file offset of the first piece not handed out
    bool eof = false;
    for (;;) {
      auto n = fd.read_full(buf + filled, kWindow - filled);
      if (!n) return common::fail("chunker error: " + n.error().message());
      eof = *n < kWindow - filled;
      filled += *n;
      const uint64_t held_end = base + filled;
      while (next_piece < held_end && (next_piece + kPiece <= held_end || eof)) {
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kPiece, held_end - next_piece));
        common::ChainingValue& cv = pieces.emplace_back();
        submit([&cv, data = buf + (next_piece - base), len, at = next_piece] { cv = common::piece_cv(data, len, at); });
        next_piece += len;
      }
      while (cut_at < filled && (eof || filled - cut_at >= need)) {
        const size_t len = cutter.cut(buf + cut_at, filled - cut_at);
        ChunkJob& job = chunks.emplace_back();
        job.length = len;
        submit([this, &job, data = buf + cut_at, len] {
          job.hash = ContentHash::of(std::string_view(reinterpret_cast<const char*>(data), len));
          const std::string_view piece(reinterpret_cast<const char*>(data), len);
          job.status = writer_.write(job.hash, std::span<const std::string_view>(&piece, 1));
        });
        cut_at += len;
      }
      if (eof) return {};
      wait_idle();
      for (const ChunkJob& c : chunks)
        if (!c.status) return {};  // reported in file order by the caller
      const size_t keep_from = std::min<size_t>(cut_at, static_cast<size_t>(next_piece - base));
      std::memmove(buf, buf + keep_from, filled - keep_from);
      base += keep_from;
      filled -= keep_from;
      cut_at -= keep_from;
    }
  }

  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      ++in_flight_;
    }
    helpers_->submit([this, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      if (--in_flight_ == 0) idle_.notify_all();
    });
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

  Writer& writer_;
  unsigned helpers_count_;
  std::mutex run_mutex_;
  std::unique_ptr<Pool> helpers_;
  chunker::Buffer buffer_;
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t in_flight_ = 0;
};

bool entry_usable(const CachedFile& e, const fs::path& root, const std::optional<fs::path>& upstream) {
  for (const auto& [hash, length] : e.chunks) {
    if (in_store(root, hash)) continue;
    if (upstream && in_store(*upstream, hash)) continue;
    return false;
  }
  return true;
}

// Folds the workers' results in list order; owns the run's records.
class Packer {
 public:
  Packer(const std::vector<inputs::SourceFile>& files, fs::path root, const std::optional<fs::path>& upstream,
         HashCache& cache, unsigned threads)
      : files_(files), root_(std::move(root)), upstream_(upstream), cache_(cache), writer_(root_, upstream),
        threads_(threads), big_files_(writer_, common::hash_workers()) {}

  common::Result<PackResult> run() {
    // Plan in list order: sizes, cache keys and which cache entries stand for their files.
    std::optional<common::Error> stopped;  // metadata failure of file plans_.size()
    std::unordered_map<std::string, size_t> first_chunked;  // key -> file chunked for it
    std::unordered_map<std::string, CachedFile> trusted;     // key -> entry used
    common::Status folded;
    {
      Pool pool(threads_);
      const std::vector<Meta> metas = stat_all(pool);
      plans_.reserve(files_.size());
      for (size_t i = 0; i < files_.size(); ++i) {
        const auto& file = files_[i];
        const struct stat& st = metas[i].st;
        if (metas[i].err) {
          stopped = common::Error(common::os_error(metas[i].err));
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

      folded = fold_all(pool, stopped.has_value());
    }  // the pool drains (skipping cancelled work) and joins here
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
  struct Meta {
    struct stat st {};
    int err = 0;  // errno of a failed stat
  };

  // Every file's metadata, read by the workers (the plan is still made in list order).
  std::vector<Meta> stat_all(Pool& pool) {
    constexpr size_t kSlice = 128;
    const size_t n = files_.size();
    std::vector<Meta> metas(n);
    size_t left = (n + kSlice - 1) / kSlice;
    std::mutex mutex;
    std::condition_variable cv;
    for (size_t first = 0; first < n; first += kSlice) {
      pool.submit([&, first] {
        for (size_t i = first; i < std::min(n, first + kSlice); ++i)
          if (::lstat(files_[i].path.c_str(), &metas[i].st) != 0) metas[i].err = errno;
        std::lock_guard lock(mutex);
        if (--left == 0) cv.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return left == 0; });
    return metas;
  }

  // Runs the workers over the planned files and folds each result in order.
  common::Status fold_all(Pool& pool, bool stopped) {
    const size_t n = plans_.size();
    outcomes_ = std::vector<Outcome>(n);
    file_blob_.assign(n, 0);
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
    return status;
  }

  uint64_t small_bytes(size_t i) const { return plans_[i].step == Step::Small ? plans_[i].size : 0; }

  // Hands the files [first, end) to one worker (several only when all are small).
  void dispatch(Pool& pool, size_t first, size_t end) {
    const Step step = plans_[first].step;
    if (step == Step::Trusted || step == Step::Cached) {
      outcomes_[first].done = true;
      return;
    }
    if (step == Step::Small)
      for (size_t i = first; i < end; ++i) outcomes_[i].slot = memory_.take(plans_[i].size + 1);
    pool.submit([this, first, end, step] {
      std::vector<common::Status> results(end - first);
      for (size_t i = first; i < end && !cancelled_; ++i) {
        results[i - first] = step == Step::Small ? read_small(files_[i], plans_[i].size, outcomes_[i])
                                                 : plans_[i].size > chunker::kPackParams.max_size
                                                       ? big_files_.chunk(files_[i], plans_[i].size, outcomes_[i])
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
      TRY_STATUS(check_destinations(i, dests, out.hash));
      if (auto it = index_.find(out.hash); it != index_.end()) {
        file_blob_[i] = static_cast<uint32_t>(it->second);
        append(result_.blobs[it->second].destinations, dests);
        memory_.give_back(out.slot.block);
        return {};
      }
      const size_t pos = add_blob(i, out.hash, plan.size, std::nullopt, std::move(dests));
      pending_bytes_ += plan.size;
      pending_.push_back({file.rel, std::string_view(out.slot.data, plan.size), out.slot.block, pos});
      unhashed_bytes_ += plan.size;
      if (pending_bytes_ >= kBundleThreshold) {
        TRY_STATUS(flush());
      } else if (unhashed_bytes_ >= kHashSegmentBytes) {
        hash_segment();
      }
      return {};
    }
    ContentHash hash;
    std::vector<ContentHash> chunks;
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
    TRY_STATUS(check_destinations(i, dests, hash));
    if (auto it = index_.find(hash); it != index_.end()) {
      file_blob_[i] = static_cast<uint32_t>(it->second);
      append(result_.blobs[it->second].destinations, dests);
      return {};
    }
    add_blob(i, hash, plan.size, std::move(chunks), std::move(dests));
    return {};
  }

  size_t add_blob(size_t file, const ContentHash& hash, uint64_t size, std::optional<std::vector<ContentHash>> chunks,
                  std::vector<manifest::Destination> dests) {
    const size_t pos = result_.blobs.size();
    result_.blobs.push_back({hash, size, std::move(chunks), std::nullopt, std::move(dests)});
    index_.emplace(hash, pos);
    file_blob_[file] = static_cast<uint32_t>(pos);
    return pos;
  }

  static void append(std::vector<manifest::Destination>& to, std::vector<manifest::Destination>& from) {
    for (auto& d : from) to.push_back(std::move(d));
  }

  // Two different contents must not be installed at one place. Each place is remembered by a
  // hash of its platform and path and the index of the file put there; that file's
  // destinations are made again only when the hash is met again, and two places whose hashes
  // collide are told apart in `collided_`.
  common::Status check_destinations(size_t i, const std::vector<manifest::Destination>& dests, const ContentHash& hash) {
    for (const auto& d : dests) {
      const uint64_t key = std::hash<std::string_view>{}(d.path) * 3 + static_cast<uint64_t>(d.platform);
      auto [it, fresh] = placed_.try_emplace(key, static_cast<uint32_t>(i));
      if (fresh) continue;
      std::optional<size_t> earlier;
      if (it->second != i && holds(files_[it->second], d)) earlier = it->second;
      if (!earlier) {
        auto [c, new_place] = collided_.try_emplace({static_cast<int>(d.platform), d.path.str()}, static_cast<uint32_t>(i));
        if (new_place) continue;
        earlier = c->second;
      }
      if (result_.blobs[file_blob_[*earlier]].hash != hash)
        return common::failf("{} and {} have different contents but are both installed at {} ({})",
                             i_path(files_[*earlier]), i_path(files_[i]), d.path, manifest::platform_name(d.platform));
    }
    return {};
  }
  static bool holds(const inputs::SourceFile& file, const manifest::Destination& d) {
    for (const auto& mine : inputs::destinations(file))
      if (mine.platform == d.platform && mine.path == d.path) return true;
    return false;
  }
  static std::string i_path(const inputs::SourceFile& f) { return inputs::lossy_text(f.path.native()); }

  // Flushes the pending list as one bundle. Its hashing and writing run on a worker; the hash
  // is filled into the records once every bundle is done.
  // Hands the pending members not yet hashed to a worker, which feeds them to the bundle's
  // hasher after the earlier segments.
  void hash_segment() {
    if (!open_job_) open_job_ = std::make_shared<BundleJob>();
    std::vector<std::string_view> segment;
    for (size_t i = unhashed_from_; i < pending_.size(); ++i) segment.push_back(pending_[i].bytes);
    unhashed_from_ = pending_.size();
    unhashed_bytes_ = 0;
    const size_t turn = open_job_->segments++;
    pool_->submit([job = open_job_, turn, segment = std::move(segment)] {
      job->hash_in_turn(turn, segment);
    });
  }

  common::Status flush() {
    auto job = open_job_ ? std::move(open_job_) : std::make_shared<BundleJob>();
    open_job_ = nullptr;
    std::vector<std::string_view> rest;
    for (size_t i = unhashed_from_; i < pending_.size(); ++i) rest.push_back(pending_[i].bytes);
    unhashed_from_ = 0;
    unhashed_bytes_ = 0;
    const size_t turn = job->segments++;
    PackedBundle bundle;
    for (auto& p : pending_) {
      bundle.members.push_back({std::move(p.rel), p.bytes.size(), bundle.size});
      bundle.size += p.bytes.size();
      job->pieces.push_back(p.bytes);
      job->blocks.push_back(p.block);
      job->blobs.push_back(p.blob);
    }
    pending_.clear();
    result_.bundles.push_back(std::move(bundle));
    pending_bytes_ = 0;
    bundle_jobs_.push_back(job);
    // Keep at most a few bundles in memory while they are written.
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait(lock, [&] { return bundle_writes_ < kBundleWritesInFlight; });
      ++bundle_writes_;
    }
    pool_->submit([this, job, turn, rest = std::move(rest)] {
      job->hash_in_turn(turn, rest);
      job->hash = ContentHash(job->hasher.finalize());
      auto st = writer_.write(job->hash, job->pieces);
      for (size_t block : job->blocks) memory_.give_back(block);
      job->pieces = {};
      job->blocks = {};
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
  BigFiles big_files_;

  std::vector<Plan> plans_;
  std::vector<Outcome> outcomes_;
  std::atomic<bool> cancelled_{false};
  Pool* pool_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  size_t bundle_writes_ = 0;
  std::optional<common::Error> bundle_error_;
  struct BundleJob {
    std::vector<std::string_view> pieces;  // the members' contents, in memory_
    std::vector<size_t> blocks;            // the memory_ block of each piece
    std::vector<size_t> blobs;
    ContentHash hash;
    // The contents are fed to the hasher in segments, strictly in turn.
    common::Blake3 hasher;
    size_t segments = 0;  // turns handed out (by the folding thread)
    std::mutex mutex;
    std::condition_variable cv;
    size_t next_turn = 0;

    void hash_in_turn(size_t turn, std::span<const std::string_view> segment) {
      std::unique_lock lock(mutex);
      // Earlier turns were queued first, so each one waited for is already running.
      cv.wait(lock, [&] { return next_turn == turn; });
      for (std::string_view piece : segment) hasher.update(piece);
      ++next_turn;
      cv.notify_all();
    }
  };
  std::vector<std::shared_ptr<BundleJob>> bundle_jobs_;

  PackResult result_;
  std::unordered_map<ContentHash, size_t> index_;
  // A small file waiting for its bundle, its content in memory_.
  struct Member {
    std::string rel;
    std::string_view bytes;
    size_t block;
    size_t blob;
  };
  SmallMemory memory_;
  std::vector<Member> pending_;
  std::shared_ptr<BundleJob> open_job_;  // the pending bundle's, once a segment was hashed
  size_t unhashed_from_ = 0;            // first pending member not handed to a segment
  uint64_t unhashed_bytes_ = 0;
  uint64_t pending_bytes_ = 0;
  std::unordered_map<uint64_t, uint32_t> placed_;            // place's hash -> file put there
  std::map<std::pair<int, std::string>, uint32_t> collided_;  // places whose hashes collide
  std::vector<uint32_t> file_blob_;                            // blob of each folded file
};

}  // namespace

bool in_store(const fs::path& root, const ContentHash& hash) {
  struct stat st;
  return ::stat(manifest::object_path(root, hash).c_str(), &st) == 0;
}

common::Result<PackResult> pack(const std::vector<inputs::SourceFile>& files, const fs::path& output,
                                const std::optional<fs::path>& upstream,
                                const std::optional<fs::path>& hash_cache_path, Options options) {
  const fs::path root = output / "store";
  TRY(HashCache loaded, hash_cache::load(hash_cache_path));
  auto cache = std::make_unique<HashCache>(std::move(loaded));
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  auto packer = std::make_unique<Packer>(files, root, upstream, *cache, threads);
  TRY(PackResult result, packer->run());
  if (hash_cache_path) TRY_STATUS(hash_cache::save(*hash_cache_path, *cache));
  fmt::print(stderr, "packed {} blobs, {} bundles\n", result.blobs.size(), result.bundles.size());
  return result;
}

}  // namespace store
