#include "store.hpp"

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <csignal>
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
#include "common/heap.hpp"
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
// A pending bundle's contents are hashed and written to its temporary on a worker in segments
// of about this many bytes as its members arrive, and their memory given back.
constexpr uint64_t kHashSegmentBytes = 4ull << 20;
// Bundles being flushed at once, at most (the temporaries' names rely on it).
constexpr size_t kBundleWritesInFlight = 1;
// Members' bytes handed to segments and not yet written, at most (beyond one segment).
constexpr uint64_t kWriteBehindBytes = 8ull << 20;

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
    TRY(std::optional<common::AtomicFile> file, begin(hash, pieces));
    return file ? commit(std::move(*file)) : common::Status{};
  }

  // The first half of write(): the object's bytes in its temporary, not yet flushed, so that
  // the caller may let the pieces go before the flush; none when the object is not wanted.
  common::Result<std::optional<common::AtomicFile>> begin(const ContentHash& hash,
                                                          std::span<const std::string_view> pieces) {
    if (!wanted(hash)) return std::nullopt;
    const fs::path path = manifest::object_path(root_, hash);
    TRY_STATUS(make_folder(path.parent_path()));
    // The folders are flushed once at the end (finish).
    TRY(common::AtomicFile file, common::AtomicFile::create(path, {.sync_folder = false,
                                                                   .wording = common::AtomicFile::kBareErrors}));
    for (std::string_view piece : pieces) TRY_STATUS(file.write(piece));
    return std::optional<common::AtomicFile>(std::move(file));
  }

  // The second half: flush, then the object's name.
  common::Status commit(common::AtomicFile file) {
    TRY_STATUS(file.commit());
    std::lock_guard lock(mutex_);
    published_ = true;
    return {};
  }

  // A temporary in the store's root for an object whose name is known only once all its
  // bytes are written (see publish): "bundle-{process id}-{slot}.tmp", so that runs on one
  // store keep apart; one writer per slot at a time.
  common::Result<common::AtomicFile> temporary(unsigned slot) {
    TRY_STATUS(make_root());
    return common::AtomicFile::create(root_ / "object", {.temp_name = fmt::format("bundle-{}-{}.tmp", ::getpid(), slot),
                                                         .sync_folder = false,
                                                         .wording = common::AtomicFile::kBareErrors});
  }

  // Gives a temporary its object's name, with the rules of write(); otherwise removes it.
  common::Status publish(const ContentHash& hash, common::AtomicFile file) {
    if (!wanted(hash)) return {};  // the temporary goes with `file`
    const fs::path path = manifest::object_path(root_, hash);
    TRY_STATUS(make_folder(path.parent_path()));
    TRY_STATUS(file.flush());
    TRY(fs::path tmp, file.detach());
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      common::Error e(common::os_error(errno));
      ::unlink(tmp.c_str());
      return common::fail(std::move(e));
    }
    std::lock_guard lock(mutex_);
    published_ = true;
    return {};
  }

  // Flushes the folders that received objects, so the renames reach the disk too. Folders
  // made only to hold temporaries go again when no object was published.
  void finish() {
    std::lock_guard lock(mutex_);
    if (!published_) {
      for (const auto& f : made_for_temporaries_) ::rmdir(f.c_str());  // deepest first
      return;
    }
    for (const auto& f : folders_) common::sync_dir(f);
    if (!folders_.empty()) common::sync_dir(root_);
  }

 private:
  // Claims the object for this thread; false when it is upstream or present already.
  bool wanted(const ContentHash& hash) {
    {
      std::lock_guard lock(mutex_);
      if (!claimed_.emplace(hash).second) return false;
    }
    if (upstream_ && in_store(*upstream_, hash)) return false;
    struct stat st;
    return ::lstat(manifest::object_path(root_, hash).c_str(), &st) != 0;
  }

  common::Status make_root() {
    {
      std::lock_guard lock(mutex_);
      if (folders_.contains(root_.native())) return {};
      if (!published_) {
        // The folders that do not exist yet, deepest first.
        made_for_temporaries_.clear();
        struct stat st;
        for (fs::path p = root_; !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
          made_for_temporaries_.push_back(p);
          if (p == p.parent_path()) break;
        }
      }
    }
    TRY_STATUS(make_folder(root_));
    sweep_dead_runs();
    return {};
  }

  // Removes the temporaries of runs that were killed: those named after a process that is
  // gone. Once per run, when its first temporary is made.
  void sweep_dead_runs() {
    std::error_code ec;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::string_view rest = name;
      if (!rest.starts_with("bundle-") || !rest.ends_with(".tmp")) continue;
      rest = rest.substr(7, rest.size() - 11);
      int pid = 0;
      unsigned slot = 0;
      const auto [after_pid, e1] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
      if (e1 != std::errc() || pid <= 0 || after_pid == rest.data() + rest.size() || *after_pid != '-') continue;
      const auto [after_slot, e2] = std::from_chars(after_pid + 1, rest.data() + rest.size(), slot);
      if (e2 != std::errc() || after_slot != rest.data() + rest.size()) continue;
      if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
    }
  }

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
  bool published_ = false;
  std::vector<fs::path> made_for_temporaries_;
};

// What the run does with one file, decided in list order before any file is read.
enum class Step {
  Small,    // read and hash; bundled
  Chunk,    // large: read through the chunker
  Trusted,  // large: the hash cache's entry stands for it
  Cached,   // large: same key as an earlier file of this run, whose result stands for it
};

constexpr uint32_t kNone = ~uint32_t{0};

struct Plan {
  uint64_t size = 0;
  uint32_t large = kNone;  // large files: their LargePlan
  Step step = Step::Small;
};

struct LargePlan {
  std::string key;     // the hash-cache key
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

// Files larger than one maximum chunk are read, cut and hashed on separate threads: a reader
// fills a ring buffer, the calling thread cuts chunks in it, helper threads hash and write the
// chunks and hash the whole file in pieces, and flusher threads flush and name the chunks'
// objects. Bytes never move in the ring; a chunk that
// runs over its end is cut, hashed and written in two parts. One such file at a time, so that
// memory holds one ring whatever the release.
class BigFiles {
 public:
  // The whole file is hashed in pieces of this size, cut at multiples of it.
  static constexpr size_t kPiece = size_t{1} << 20;
  // Bytes read at once; a piece never spans two reads.
  static constexpr size_t kRead = size_t{4} << 20;
  // Bytes of the file held at once: a maximum chunk for the cutter, the chunks being hashed
  // and written, and what is read ahead. A multiple of kRead.
  static constexpr size_t kRing = size_t{40} << 20;
  static_assert(kRing % kRead == 0 && kRead % kPiece == 0);

  BigFiles(Writer& writer, unsigned helpers) : writer_(writer), helpers_count_(std::max(1u, helpers)) {}

  common::Status chunk(const inputs::SourceFile& file, uint64_t size, Outcome& out) {
    std::lock_guard one_at_a_time(run_mutex_);
    if (!helpers_) helpers_ = std::make_unique<Pool>(helpers_count_);
    if (!reader_) reader_ = std::make_unique<Pool>(1);
    if (!flushers_) flushers_ = std::make_unique<Pool>(helpers_count_);
    TRY(common::Fd fd, common::open_regular(file.path));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Run run;
    run.ring = buffer_.reserve(kRing);
    reader_->submit([this, &run, &fd] { read_all(run, fd); });
    cut_all(run);
    {
      // Every job has ended and the reader has stopped once nothing holds the ring.
      std::unique_lock lock(mutex_);
      run.stop = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return run.reader_done && run.jobs_running == 0; });
    }
    // Every chunk was cut before the read that failed, so its failure comes first.
    uint64_t total = 0;
    for (ChunkJob& c : run.chunks) {
      TRY_STATUS(c.status);
      out.chunks.emplace_back(c.hash, c.length);
      total += c.length;
    }
    TRY_STATUS(run.read_status);
    if (total != size || run.chunks.empty()) return common::fail(size_changed(file, size, total));
    // A file of one piece is one chunk, whose hash is the file's.
    if (run.pieces.size() == 1) {
      out.hash = run.chunks.front().hash;
    } else {
      std::vector<common::ChainingValue> cvs;
      cvs.reserve(run.pieces.size());
      for (const PieceJob& p : run.pieces) cvs.push_back(p.cv);
      out.hash = ContentHash(common::join_pieces(cvs));
    }
    return {};
  }

 private:
  struct ChunkJob {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool released = false;  // its bytes in the ring may be overwritten
    ContentHash hash;
    std::optional<common::AtomicFile> file;  // written, for a flusher
    common::Status status;
  };
  struct PieceJob {
    uint64_t offset = 0;
    bool released = false;
    common::ChainingValue cv{};
  };
  // One file's state; guarded by mutex_ but for what one thread alone touches.
  struct Run {
    uint8_t* ring = nullptr;
    uint64_t read_end = 0;  // file offset read up to
    bool eof = false;       // read_end is the end, or a read failed
    common::Status read_status;
    bool reader_done = false;
    bool stop = false;      // the reader must stop
    bool failed = false;    // a chunk could not be stored: no more cutting
    uint64_t cut_at = 0;      // first byte not yet in a chunk (the cutter's)
    uint64_t next_piece = 0;  // first byte not yet in a piece (the cutter's)
    std::deque<ChunkJob> chunks;
    std::deque<PieceJob> pieces;
    size_t chunks_released = 0;  // chunks before this one are all released
    size_t pieces_released = 0;
    size_t jobs_running = 0;

    // The first byte still needed in the ring.
    uint64_t needed_from() {
      while (chunks_released < chunks.size() && chunks[chunks_released].released) ++chunks_released;
      while (pieces_released < pieces.size() && pieces[pieces_released].released) ++pieces_released;
      uint64_t from = std::min(cut_at, next_piece);
      if (chunks_released < chunks.size()) from = std::min(from, chunks[chunks_released].offset);
      if (pieces_released < pieces.size()) from = std::min(from, pieces[pieces_released].offset);
      return from;
    }
  };

  // The reader: fills the ring ahead of what is still needed, one kRead at a time.
  void read_all(Run& run, const common::Fd& fd) {
    uint64_t at = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return run.stop || at + kRead - run.needed_from() <= kRing; });
        if (run.stop) break;
      }
      auto n = fd.read_full(run.ring + at % kRing, kRead);
      std::lock_guard lock(mutex_);
      if (!n) {
        run.read_status = common::fail("chunker error: " + n.error().message());
        run.eof = true;
      } else {
        at += *n;
        run.read_end = at;
        run.eof = *n < kRead;
      }
      changed_.notify_all();
      if (run.eof) break;
    }
    std::lock_guard lock(mutex_);
    run.reader_done = true;
    changed_.notify_all();
  }

  // The bytes [offset, offset + length) of the file, as held in the ring (in two parts when
  // they run over its end).
  static std::pair<std::span<const uint8_t>, std::span<const uint8_t>> held(const Run& run, uint64_t offset,
                                                                          uint64_t length) {
    const size_t at = static_cast<size_t>(offset % kRing);
    const size_t first = static_cast<size_t>(std::min<uint64_t>(length, kRing - at));
    return {{run.ring + at, first}, {run.ring, static_cast<size_t>(length) - first}};
  }

  // The cutter: hands out pieces and chunks as the bytes they need arrive.
  void cut_all(Run& run) {
    static const chunker::Cutter cutter(chunker::kPackParams);
    const size_t need = cutter.params().max_size;
    for (;;) {
      uint64_t read_end;
      bool eof;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] {
          return run.eof || run.failed || run.read_end - run.cut_at >= need || run.read_end >= run.next_piece + kPiece;
        });
        if (run.failed || !run.read_status) return;  // reported in file order by the caller
        read_end = run.read_end;
        eof = run.eof;
      }
      while (run.next_piece < read_end && (run.next_piece + kPiece <= read_end || eof)) {
        const uint64_t offset = run.next_piece;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(kPiece, read_end - offset));
        PieceJob* job;
        {
          std::lock_guard lock(mutex_);
          job = &run.pieces.emplace_back();
          job->offset = offset;
          run.next_piece += len;
        }
        submit(*helpers_, run, [this, &run, job, len] {
          job->cv = common::piece_cv(held(run, job->offset, len).first.data(), len, job->offset);
          std::lock_guard lock(mutex_);
          job->released = true;
        });
      }
      while (run.cut_at < read_end && (eof || read_end - run.cut_at >= need)) {
        const auto [head, tail] = held(run, run.cut_at, read_end - run.cut_at);
        const size_t len = cutter.cut(head, tail);
        ChunkJob* job;
        {
          std::lock_guard lock(mutex_);
          job = &run.chunks.emplace_back();
          job->offset = run.cut_at;
          job->length = len;
          run.cut_at += len;
        }
        submit(*helpers_, run, [this, &run, job] { store_chunk(run, *job); });
      }
      if (eof && run.cut_at == read_end && run.next_piece == read_end) return;
      std::lock_guard lock(mutex_);
      changed_.notify_all();  // the reader may have room again
    }
  }

  // Hashes a chunk and writes it to its temporary, then lets its bytes in the ring go and
  // hands the flush to a flusher, so that helpers hash while the disk catches up.
  void store_chunk(Run& run, ChunkJob& job) {
    const auto [head, tail] = held(run, job.offset, job.length);
    const auto text = [](std::span<const uint8_t> s) {
      return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
    };
    common::Blake3 hasher;
    hasher.update(head);
    hasher.update(tail);
    job.hash = ContentHash(hasher.finalize());
    const std::string_view parts[2] = {text(head), text(tail)};
    auto file = writer_.begin(job.hash, std::span<const std::string_view>(parts, tail.empty() ? 1 : 2));
    {
      std::lock_guard lock(mutex_);
      job.released = true;
      changed_.notify_all();
    }
    if (file && *file) {
      job.file = std::move(**file);
      submit(*flushers_, run, [this, &run, &job] {
        job.status = writer_.commit(std::move(*job.file));
        job.file.reset();
        if (!job.status) {
          std::lock_guard lock(mutex_);
          run.failed = true;
        }
      });
    } else if (!file) {
      job.status = common::fail(std::move(file.error()));
      std::lock_guard lock(mutex_);
      run.failed = true;
    }
  }

  void submit(Pool& pool, Run& run, std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      ++run.jobs_running;
    }
    pool.submit([this, &run, task = std::move(task)] {
      task();
      std::lock_guard lock(mutex_);
      --run.jobs_running;
      changed_.notify_all();
    });
  }

  Writer& writer_;
  unsigned helpers_count_;
  std::mutex run_mutex_;
  std::unique_ptr<Pool> helpers_;
  std::unique_ptr<Pool> reader_;
  std::unique_ptr<Pool> flushers_;
  chunker::Buffer buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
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
  Packer(std::vector<inputs::SourceFile>& files, fs::path root, const std::optional<fs::path>& upstream,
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
      std::vector<Meta> metas = stat_all(pool);
      plans_.reserve(files_.size());
      // Every file may be a content of its own: grown by doubling, the records would be held
      // twice while they move.
      blobs_.reserve(files_.size());
      index_.reserve(files_.size());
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
          plan.large = static_cast<uint32_t>(large_.size());
          LargePlan& large = large_.emplace_back();
          large.key = hash_cache::key(file.path, plan.size, *ms);
          if (first_chunked.contains(large.key)) {
            plan.step = Step::Cached;
          } else if (auto t = trusted.find(large.key); t != trusted.end()) {
            plan.step = Step::Trusted;
            large.trusted = t->second;
          } else if (auto e = cache_.find(large.key); e != cache_.end() && entry_usable(e->second, root_, upstream_)) {
            plan.step = Step::Trusted;
            large.trusted = e->second;
            trusted.emplace(large.key, e->second);
          } else {
            plan.step = Step::Chunk;
            first_chunked.emplace(large.key, plans_.size());
          }
        }
        plans_.push_back(plan);
      }
      common::release(metas);  // the plan holds what the fold needs

      folded = fold_all(pool, stopped.has_value());
    }  // the pool drains (skipping cancelled work) and joins here
    open_job_.reset();  // an unfinished bundle's temporary goes
    writer_.finish();
    // A bundle flushed before the failing step failed first.
    if (bundle_error_) return common::fail(std::move(*bundle_error_));
    if (!folded) return common::fail(std::move(folded.error()));
    if (stopped) return common::fail(std::move(*stopped));
    return result();
  }

 private:
  struct BundleJob {
    // Members handed over together, with the memory blocks their bytes are in.
    struct Segment {
      std::vector<std::string_view> pieces;
      std::vector<size_t> blocks;
      uint64_t bytes = 0;
    };
    static constexpr size_t kStaging = size_t{256} << 10;

    unsigned slot = 0;             // of its temporary
    ContentHash hash;
    // Written by the segments, strictly in turn.
    common::Blake3 hasher;
    std::optional<common::AtomicFile> file;
    std::string staging;           // bytes not yet written, so that small members are written together
                                   // (kStaging at most: reserved once)
    common::Status status;         // the first failure to write the temporary
    size_t segments = 0;           // turns handed out (by the folding thread)
    std::mutex mutex;
    std::condition_variable cv;
    size_t next_turn = 0;

    common::Status open(Writer& writer) {
      TRY(common::AtomicFile f, writer.temporary(slot));
      file.emplace(std::move(f));
      return {};
    }
    common::Status write_staged(Writer& writer) {
      if (staging.empty()) return {};
      if (!file) TRY_STATUS(open(writer));
      TRY_STATUS(file->write(staging));
      staging.clear();
      return {};
    }

    void add_in_turn(size_t turn, const Segment& segment, Writer& writer, SmallMemory& memory) {
      std::unique_lock lock(mutex);
      // Earlier turns were queued first, so each one waited for is already running.
      cv.wait(lock, [&] { return next_turn == turn; });
      for (std::string_view piece : segment.pieces) {
        hasher.update(piece);
        if (!status) continue;
        if (staging.size() + piece.size() > kStaging) status = write_staged(writer);
        if (staging.capacity() < kStaging) staging.reserve(kStaging);
        if (status && piece.size() >= kStaging) {
          if (!file) status = open(writer);
          if (status) status = file->write(piece);
        } else {
          staging.append(piece);
        }
      }
      for (size_t block : segment.blocks) memory.give_back(block);
      ++next_turn;
      cv.notify_all();
    }
  };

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
    file_blob_.assign(n, 0);
    next_file_.assign(n, kNone);
    pool_ = &pool;
    size_t next = 0;
    uint64_t ahead_bytes = 0;
    const size_t max_ahead = 256 + static_cast<size_t>(threads_) * 8;
    // Files dispatched and not yet folded number fewer than this, so their outcomes never
    // share a place in the ring.
    outcomes_ = std::vector<Outcome>(max_ahead + kSmallBatchFiles);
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
        done_cv_.wait(lock, [&] { return outcome(m).done; });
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

  Outcome& outcome(size_t i) { return outcomes_[i % outcomes_.size()]; }

  uint64_t small_bytes(size_t i) const { return plans_[i].step == Step::Small ? plans_[i].size : 0; }

  // Hands the files [first, end) to one worker (several only when all are small).
  void dispatch(Pool& pool, size_t first, size_t end) {
    const Step step = plans_[first].step;
    for (size_t i = first; i < end; ++i) outcome(i) = Outcome{};
    if (step == Step::Trusted || step == Step::Cached) {
      outcome(first).done = true;
      return;
    }
    if (step == Step::Small)
      for (size_t i = first; i < end; ++i) outcome(i).slot = memory_->take(plans_[i].size + 1);
    pool.submit([this, first, end, step] {
      std::vector<common::Status> results(end - first);
      for (size_t i = first; i < end && !cancelled_; ++i) {
        Outcome& out = outcome(i);
        results[i - first] = step == Step::Small ? read_small(files_[i], plans_[i].size, out)
                                                 : plans_[i].size > chunker::kPackParams.max_size
                                                       ? big_files_.chunk(files_[i], plans_[i].size, out)
                                                       : chunk_large(files_[i], plans_[i].size, writer_, out);
      }
      std::lock_guard lock(mutex_);
      for (size_t i = first; i < end; ++i) {
        outcome(i).status = std::move(results[i - first]);
        outcome(i).done = true;
      }
      done_cv_.notify_all();
    });
  }

  // One file's result, in list order.
  common::Status fold(size_t i) {
    const Plan& plan = plans_[i];
    Outcome& out = outcome(i);
    TRY_STATUS(out.status);
    const auto& file = files_[i];
    const auto dests = inputs::destinations(file);
    if (plan.step == Step::Small) {
      TRY_STATUS(check_destinations(i, dests, out.hash));
      if (add_file(i, out.hash)) {
        memory_->give_back(out.slot.block);
        return {};
      }
      const uint32_t pos = add_blob(i, out.hash, plan.size, kNone);
      pending_bytes_ += plan.size;
      pending_.push_back({std::string_view(out.slot.data, plan.size), out.slot.block, pos});
      unhashed_bytes_ += plan.size;
      if (pending_bytes_ >= kBundleThreshold) {
        TRY_STATUS(flush());
      } else if (unhashed_bytes_ >= kHashSegmentBytes) {
        hash_segment();
      }
      return {};
    }
    LargePlan& large = large_[plan.large];
    if (plan.step == Step::Chunk)
      cache_.insert_or_assign(large.key, CachedFile{out.hash, std::move(out.chunks)});
    const CachedFile& entry = plan.step == Step::Trusted ? large.trusted : cache_.at(large.key);
    TRY_STATUS(check_destinations(i, dests, entry.hash));
    if (add_file(i, entry.hash)) return {};
    std::vector<ContentHash> chunks;
    chunks.reserve(entry.chunks.size());
    for (const auto& c : entry.chunks) chunks.push_back(c.first);
    add_blob(i, entry.hash, plan.size, static_cast<uint32_t>(chunk_lists_.size()));
    chunk_lists_.push_back(std::move(chunks));
    large.trusted = {};
    return {};
  }

  // Adds file `i` to the blob of its content, when there is one already.
  bool add_file(size_t i, const ContentHash& hash) {
    auto it = index_.find(hash);
    if (it == index_.end()) return false;
    BlobRecord& blob = blobs_[it->second];
    next_file_[blob.last_file] = static_cast<uint32_t>(i);
    blob.last_file = static_cast<uint32_t>(i);
    file_blob_[i] = it->second;
    return true;
  }

  uint32_t add_blob(size_t file, const ContentHash& hash, uint64_t size, uint32_t chunks) {
    const auto pos = static_cast<uint32_t>(blobs_.size());
    blobs_.push_back({hash, size, static_cast<uint32_t>(file), static_cast<uint32_t>(file), chunks, kNone, kNone});
    index_.emplace(hash, pos);
    file_blob_[file] = pos;
    return pos;
  }

  // The manifest's records, made from the compact ones once the working memory is gone.
  PackResult result() {
    memory_.reset();
    common::release(plans_);
    common::release(large_);
    common::release(outcomes_);
    common::release(index_);
    common::release(placed_);
    common::release(collided_);
    common::release(file_blob_);
    PackResult out;
    out.bundles.reserve(bundles_.size());
    for (size_t b = 0; b < bundles_.size(); ++b) {
      PackedBundle& bundle = out.bundles.emplace_back();
      bundle.hash = bundle_jobs_[b]->hash;
      bundle.members.reserve(bundles_[b].size());
      for (uint32_t pos : bundles_[b]) {
        BlobRecord& blob = blobs_[pos];
        blob.bundle = static_cast<uint32_t>(b);
        blob.member = static_cast<uint32_t>(bundle.members.size());
        bundle.members.push_back({{}, blob.size, bundle.size});  // named below
        bundle.size += blob.size;
      }
    }
    common::release(bundles_);
    out.blobs.reserve(blobs_.size());
    for (BlobRecord& blob : blobs_) {
      PackedBlob& b = out.blobs.emplace_back();
      b.hash = blob.hash;
      b.size = blob.size;
      if (blob.chunks != kNone) b.chunks = std::move(chunk_lists_[blob.chunks]);
      if (blob.bundle != kNone) b.bundle = out.bundles[blob.bundle].hash;
      for (uint32_t f = blob.first_file; f != kNone; f = next_file_[f]) {
        for (auto& d : inputs::destinations(files_[f])) b.destinations.push_back(std::move(d));
        if (f == blob.first_file && blob.bundle != kNone)
          out.bundles[blob.bundle].members[blob.member].name = std::move(files_[f].rel);
        const inputs::SourceFile gone = std::move(files_[f]);  // its texts go now
      }
    }
    return out;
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
      if (blobs_[file_blob_[*earlier]].hash != hash)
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

  // The pending members not yet handed over, with the memory blocks that hold them.
  BundleJob::Segment take_segment() {
    BundleJob::Segment segment;
    for (size_t i = unhashed_from_; i < pending_.size(); ++i) {
      segment.pieces.push_back(pending_[i].bytes);
      segment.blocks.push_back(pending_[i].block);
      segment.bytes += pending_[i].bytes.size();
    }
    unhashed_from_ = pending_.size();
    unhashed_bytes_ = 0;
    return segment;
  }

  std::shared_ptr<BundleJob> open_job() {
    if (!open_job_) {
      open_job_ = std::make_shared<BundleJob>();
      // At most two bundles are written at once (the one filling, the one being flushed).
      open_job_->slot = static_cast<unsigned>(bundle_jobs_.size() % 2);
    }
    return open_job_;
  }

  // Hands the pending members not yet written to a worker, which feeds them to the bundle's
  // hasher and temporary after the earlier segments and then lets their memory go.
  void hash_segment() {
    auto job = open_job();
    const size_t turn = job->segments++;
    BundleJob::Segment segment = take_segment();
    const uint64_t bytes = hand_over(segment);
    pool_->submit([this, job, turn, segment = std::move(segment), bytes] {
      job->add_in_turn(turn, segment, writer_, *memory_);
      written_back(bytes);
    });
  }

  // Segments handed over and not yet written hold their members' memory: when the disk is
  // slower than the reads, the folding waits for it rather than let them pile up.
  uint64_t hand_over(const BundleJob::Segment& segment) {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return unwritten_bytes_ <= kWriteBehindBytes; });
    unwritten_bytes_ += segment.bytes;
    return segment.bytes;
  }
  void written_back(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    unwritten_bytes_ -= bytes;
    done_cv_.notify_all();
  }

  // Closes the pending list as one bundle. Its last segment and the naming of its temporary
  // run on a worker; the hash is filled into the records once every bundle is done.
  common::Status flush() {
    auto job = open_job();
    open_job_ = nullptr;
    const size_t turn = job->segments++;
    BundleJob::Segment rest = take_segment();
    const uint64_t rest_bytes = hand_over(rest);
    unhashed_from_ = 0;
    std::vector<uint32_t>& members = bundles_.emplace_back();
    members.reserve(pending_.size());
    for (const Member& p : pending_) members.push_back(p.blob);
    pending_.clear();
    pending_bytes_ = 0;
    bundle_jobs_.push_back(job);
    // One bundle is flushed at a time, and the temporaries' names rely on it.
    {
      std::unique_lock lock(mutex_);
      done_cv_.wait(lock, [&] { return bundle_writes_ < kBundleWritesInFlight; });
      ++bundle_writes_;
    }
    pool_->submit([this, job, turn, rest = std::move(rest), rest_bytes] {
      job->add_in_turn(turn, rest, writer_, *memory_);
      written_back(rest_bytes);
      job->hash = ContentHash(job->hasher.finalize());
      common::Status st = job->status;
      if (st) st = job->write_staged(writer_);
      if (st && !job->file) st = job->open(writer_);  // a bundle of empty files only
      if (st) st = writer_.publish(job->hash, std::move(*job->file));
      job->file.reset();
      common::release(job->staging);  // the job is kept for its hash alone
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

  std::vector<inputs::SourceFile>& files_;  // let go of as the manifest's records are made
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
  uint64_t unwritten_bytes_ = 0;  // in segments handed over
  std::optional<common::Error> bundle_error_;
  std::vector<std::shared_ptr<BundleJob>> bundle_jobs_;

  // A content of the release: its first file, and the others through next_file_.
  struct BlobRecord {
    ContentHash hash;
    uint64_t size;
    uint32_t first_file;
    uint32_t last_file;
    uint32_t chunks;  // large files: in chunk_lists_
    uint32_t bundle;  // small files, once their bundles are known
    uint32_t member;  // small files: the place in their bundle
  };
  std::vector<BlobRecord> blobs_;               // in order of first appearance
  std::vector<uint32_t> next_file_;             // the next file of the same content
  std::vector<std::vector<ContentHash>> chunk_lists_;
  std::vector<std::vector<uint32_t>> bundles_;  // each bundle's member blobs, in order
  std::unordered_map<ContentHash, uint32_t> index_;
  std::vector<LargePlan> large_;
  // A small file waiting for its bundle, its content in memory_.
  struct Member {
    std::string_view bytes;
    size_t block;
    uint32_t blob;
  };
  std::unique_ptr<SmallMemory> memory_ = std::make_unique<SmallMemory>();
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

common::Result<PackResult> pack(std::vector<inputs::SourceFile> files, const fs::path& output,
                                const std::optional<fs::path>& upstream,
                                const std::optional<fs::path>& hash_cache_path, Options options) {
  const fs::path root = output / "store";
  TRY(HashCache loaded, hash_cache::load(hash_cache_path));
  auto cache = std::make_unique<HashCache>(std::move(loaded));
  unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  auto packer = std::make_unique<Packer>(files, root, upstream, *cache, threads);
  TRY(PackResult result, packer->run());
  packer.reset();
  common::release(files);
  if (hash_cache_path) TRY_STATUS(hash_cache::save(*hash_cache_path, *cache));
  fmt::print(stderr, "packed {} blobs, {} bundles\n", result.blobs.size(), result.bundles.size());
  return result;
}

}  // namespace store
