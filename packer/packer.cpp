#include "packer.hpp"

#include <algorithm>

#include "common/heap.hpp"

namespace trovel::store {

namespace {

// Small files read but not yet folded into a bundle, at most (beyond the pending bundle).
constexpr uint64_t kReadAheadBytes = 8ull << 20;
// Small files read by one worker task, at most.
constexpr size_t kSmallBatchFiles = 64;
constexpr uint64_t kSmallBatchBytes = 2ull << 20;
// A pending bundle's contents are hashed and written to its temporary on a worker in segments
// of about this many bytes as its members arrive, and their memory given back.
constexpr uint64_t kHashSegmentBytes = 4ull << 20;
// Bundles being flushed at once, at most (the temporaries' names rely on it).
constexpr size_t kBundleWritesInFlight = 1;
// Members' bytes handed to segments and not yet written, at most (beyond one segment).
constexpr uint64_t kWriteBehindBytes = 4ull << 20;

bool entry_usable(const CachedFile& e, const fs::path& root, const std::optional<fs::path>& upstream) {
  for (const auto& [hash, length] : e.chunks) {
    if (in_store(root, hash)) continue;
    if (upstream && in_store(*upstream, hash)) continue;
    return false;
  }
  return true;
}

}  // namespace

void BlobIndex::reserve(size_t most) {
  size_t size = 16;
  while (size < most * 2) size *= 2;  // at most half full, so that a search ends soon
  slots_.assign(size, kNone);
  mask_ = size - 1;
}

void BlobIndex::insert(const ContentHash& hash, uint32_t index) {
  size_t at = start(hash);
  while (slots_[at] != kNone) at = (at + 1) & mask_;
  slots_[at] = index;
}

Packer::Packer(FileList& files, fs::path root, const std::optional<fs::path>& upstream, HashCache& cache,
               unsigned threads)
    : files_(files), root_(std::move(root)), upstream_(upstream), cache_(cache), writer_(root_, upstream),
      threads_(threads), large_files_(writer_, common::hash_workers()) {}

common::Result<PackResult> Packer::run() {
  struct stat root_st;
  bundle_present_ = ::stat(root_.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode);
  // Plan in list order: sizes, cache keys and which cache entries stand for their files.
  std::optional<common::Error> stopped;                   // metadata failure of file plans_.size()
  std::unordered_map<std::string, size_t> first_chunked;  // key -> file chunked for it
  std::unordered_map<std::string, CachedFile> trusted;    // key -> entry used
  common::Status folded;
  {
    common::WorkerPool pool(threads_);
    std::vector<Meta> metas = stat_all(pool);
    plans_.reserve(files_.size());
    // Every file may be a content of its own: grown by doubling, the records would be held
    // twice while they move.
    blobs_.reserve(files_.size());
    index_.reserve(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
      const struct stat& st = metas[i].st;
      if (metas[i].err) {
        stopped = common::last_os_error(metas[i].err);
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
        large.key = hash_cache::key(files_.path(i), plan.size, *ms);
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
    find_overlaps();

    folded = fold_all(pool, stopped.has_value());
  }                   // the pool drains (skipping cancelled work) and joins here
  open_job_.reset();  // an unfinished bundle's temporary goes
  writer_.finish();
  // A bundle flushed before the failing step failed first.
  if (bundle_error_) return common::fail(std::move(*bundle_error_));
  if (!folded) return common::fail(std::move(folded.error()));
  if (stopped) return common::fail(std::move(*stopped));
  return result();
}

std::vector<Packer::Meta> Packer::stat_all(common::WorkerPool& pool) {
  constexpr size_t kSlice = 128;
  const size_t n = files_.size();
  std::vector<Meta> metas(n);
  size_t left = (n + kSlice - 1) / kSlice;
  std::mutex mutex;
  std::condition_variable cv;
  for (size_t first = 0; first < n; first += kSlice) {
    pool.submit([&, first] {
      for (size_t i = first; i < std::min(n, first + kSlice); ++i)
        if (::lstat(files_.path(i), &metas[i].st) != 0) metas[i].err = errno;
      std::lock_guard lock(mutex);
      if (--left == 0) cv.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return left == 0; });
  return metas;
}

common::Status Packer::fold_all(common::WorkerPool& pool, bool stopped) {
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

void Packer::dispatch(common::WorkerPool& pool, size_t first, size_t end) {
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
                                               : large_files_.chunk(files_[i], plans_[i].size, out);
    }
    std::lock_guard lock(mutex_);
    for (size_t i = first; i < end; ++i) {
      outcome(i).status = std::move(results[i - first]);
      outcome(i).done = true;
    }
    done_cv_.notify_all();
  });
}

common::Status Packer::fold(size_t i) {
  const Plan& plan = plans_[i];
  Outcome& out = outcome(i);
  TRY_STATUS(out.status);
  if (plan.step == Step::Small) {
    TRY_STATUS(check_overlaps(i, out.hash));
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
  if (plan.step == Step::Chunk) cache_.insert_or_assign(large.key, CachedFile{out.hash, std::move(out.chunks)});
  const CachedFile& entry = plan.step == Step::Trusted ? large.trusted : cache_.at(large.key);
  TRY_STATUS(check_overlaps(i, entry.hash));
  if (add_file(i, entry.hash)) return {};
  std::vector<ContentHash> chunks;
  chunks.reserve(entry.chunks.size());
  for (const auto& c : entry.chunks) chunks.push_back(c.first);
  add_blob(i, entry.hash, plan.size, static_cast<uint32_t>(chunk_lists_.size()));
  chunk_lists_.push_back(std::move(chunks));
  large.trusted = {};
  return {};
}

bool Packer::add_file(size_t i, const ContentHash& hash) {
  const uint32_t pos = index_.find(hash, [&](uint32_t b) -> const ContentHash& { return blobs_[b].hash; });
  if (pos == kNone) return false;
  BlobRecord& blob = blobs_[pos];
  next_file_[blob.last_file] = static_cast<uint32_t>(i);
  blob.last_file = static_cast<uint32_t>(i);
  file_blob_[i] = pos;
  return true;
}

uint32_t Packer::add_blob(size_t file, const ContentHash& hash, uint64_t size, uint32_t chunks) {
  const auto pos = static_cast<uint32_t>(blobs_.size());
  blobs_.push_back({hash, size, static_cast<uint32_t>(file), static_cast<uint32_t>(file), chunks, kNone, kNone});
  index_.insert(hash, pos);
  file_blob_[file] = pos;
  return pos;
}

PackResult Packer::result() {
  memory_.reset();
  large_files_.let_go();
  common::release(plans_);
  common::release(large_);
  common::release(outcomes_);
  common::release(index_);
  common::release(overlaps_);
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
  // The records' texts packed one after another, not a heap block each.
  manifest::TextBlocks texts;
  for (BlobRecord& blob : blobs_) {
    PackedBlob& b = out.blobs.emplace_back();
    b.hash = blob.hash;
    b.size = blob.size;
    if (blob.chunks != kNone) b.chunks = std::move(chunk_lists_[blob.chunks]);
    if (blob.bundle != kNone) b.bundle = out.bundles[blob.bundle].hash;
    size_t places = 0;
    for (uint32_t f = blob.first_file; f != kNone; f = next_file_[f])
      places += inputs::destination_count(files_.layer(f));
    b.destinations.reserve(places);
    for (uint32_t f = blob.first_file; f != kNone; f = next_file_[f]) {
      for (const auto& d : files_.destinations(f)) b.destinations.push_back({d.platform, texts.add(d.path), d.mode});
      if (f == blob.first_file && blob.bundle != kNone)
        out.bundles[blob.bundle].members[blob.member].name = texts.add(files_.rel(f));
      files_.drop(f);  // its texts go now
    }
  }
  return out;
}

void Packer::find_overlaps() {
  // Every place by the hash of its platform and path, with its file and its rank among the
  // file's destinations (the order they are checked in).
  struct Place {
    uint64_t key;
    uint32_t file;
    uint32_t rank;
    auto operator<=>(const Place&) const = default;
  };
  const auto key = [](const manifest::Destination& d) {
    return std::hash<std::string_view>{}(d.path) * 3 + static_cast<uint64_t>(d.platform);
  };
  std::vector<Place> places;
  places.reserve(plans_.size() * 2);
  for (size_t i = 0; i < plans_.size(); ++i) {
    const auto dests = files_.destinations(i);
    for (size_t r = 0; r < dests.size(); ++r)
      places.push_back({key(dests[r]), static_cast<uint32_t>(i), static_cast<uint32_t>(r)});
  }
  std::sort(places.begin(), places.end());
  for (size_t first = 0; first < places.size();) {
    size_t end = first + 1;
    while (end < places.size() && places[end].key == places[first].key) ++end;
    if (end - first > 1) {
      // The same hash: told apart by their texts. Each place's first file, in list order,
      // is the one the later files are checked against.
      std::map<std::pair<manifest::Platform, std::string>, uint32_t> first_at;
      for (size_t p = first; p < end; ++p) {
        const manifest::Destination d = files_.destinations(places[p].file)[places[p].rank];
        auto [at, fresh] = first_at.try_emplace({d.platform, d.path.str()}, places[p].file);
        if (!fresh && at->second != places[p].file) overlaps_.push_back({places[p].file, places[p].rank, at->second});
      }
    }
    first = end;
  }
  common::release(places);
  std::sort(overlaps_.begin(), overlaps_.end());  // in the order the fold checks them
  next_overlap_ = 0;
}

common::Status Packer::check_overlaps(size_t i, const ContentHash& hash) {
  for (; next_overlap_ < overlaps_.size() && overlaps_[next_overlap_].file == i; ++next_overlap_) {
    const uint32_t earlier = overlaps_[next_overlap_].earlier;
    if (blobs_[file_blob_[earlier]].hash == hash) continue;
    const manifest::Destination d = files_.destinations(i)[overlaps_[next_overlap_].rank];
    return common::failf("{} and {} have different contents but are both installed at {} ({})", i_path(earlier),
                         i_path(i), d.path, manifest::platform_name(d.platform));
  }
  return {};
}

BundleJob::Segment Packer::take_segment() {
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

std::shared_ptr<BundleJob> Packer::open_job() {
  if (!open_job_) {
    open_job_ = std::make_shared<BundleJob>();
    open_job_->hash_only = bundle_present_.load();
    // At most two bundles are written at once (the one filling, the one being flushed).
    open_job_->slot = static_cast<unsigned>(bundle_jobs_.size() % 2);
  }
  return open_job_;
}

void Packer::hash_segment() {
  auto job = open_job();
  const size_t turn = job->segments++;
  BundleJob::Segment segment = take_segment();
  const uint64_t bytes = hand_over(segment);
  pool_->submit([this, job, turn, segment = std::move(segment), bytes] {
    job->add_in_turn(turn, segment, writer_, *memory_);
    written_back(bytes);
  });
}

uint64_t Packer::hand_over(const BundleJob::Segment& segment) {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return unwritten_bytes_ <= kWriteBehindBytes; });
  unwritten_bytes_ += segment.bytes;
  return segment.bytes;
}

void Packer::written_back(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  unwritten_bytes_ -= bytes;
  done_cv_.notify_all();
}

common::Status Packer::flush() {
  auto job = open_job();
  open_job_ = nullptr;
  const size_t turn = job->segments++;
  BundleJob::Segment rest = take_segment();
  const uint64_t rest_bytes = hand_over(rest);
  unhashed_from_ = 0;
  std::vector<uint32_t>& members = bundles_.emplace_back();
  members.reserve(pending_.size());
  for (const Member& p : pending_) members.push_back(p.blob);
  if (job->hash_only) {
    job->members.reserve(pending_.size());
    for (const Member& p : pending_)
      job->members.push_back({blobs_[p.blob].first_file, blobs_[p.blob].size, blobs_[p.blob].hash});
  }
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
    const bool wanted = st && writer_.claim(job->hash);
    if (wanted && job->hash_only) st = write_again(*job);
    if (wanted && st) st = job->write_staged(writer_);
    if (wanted && st && !job->file) st = job->open(writer_);  // a bundle of empty files only
    if (wanted && st) st = writer_.publish_claimed(job->hash, std::move(*job->file));
    if (st) bundle_present_ = !wanted;
    job->file.reset();              // an unwanted bundle's temporary goes
    common::release(job->staging);  // the job is kept for its hash alone
    common::release(job->members);
    std::lock_guard lock(mutex_);
    if (!st && !bundle_error_) bundle_error_ = std::move(st.error());
    --bundle_writes_;
    done_cv_.notify_all();
  });
  return {};
}

common::Status Packer::write_again(BundleJob& job) {
  TRY_STATUS(job.open(writer_));
  std::string bytes;
  for (const BundleJob::Source& m : job.members) {
    const inputs::SourceFile file = files_[m.file];
    TRY(common::Fd fd, inputs::open_source(file));
    // One byte more than the size, to see a file that grew.
    bytes.resize(m.size + 1);
    TRY(size_t got, fd.read_full(bytes.data(), bytes.size()));
    if (got != m.size) return common::fail(size_changed(file, m.size, got));
    const std::string_view content(bytes.data(), got);
    if (ContentHash::of(content) != m.hash)
      return common::failf("{} changed while it was packed", inputs::lossy_text(file.path.native()));
    TRY_STATUS(job.file->write(content));
  }
  return {};
}

void Packer::wait_bundle_writes() {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return bundle_writes_ == 0; });
}

}  // namespace trovel::store
