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
  const bool store_exists = ::stat(root_.c_str(), &root_st) == 0 && S_ISDIR(root_st.st_mode);
  bundler_ = std::make_unique<Bundler>(files_, writer_, *memory_, store_exists);
  common::Status folded, bundled;
  {
    plan_ = make_plan(files_, cache_, writer_, threads_);
    // Every file may be a content of its own: grown by doubling, the records would be held
    // twice while they move.
    blobs_.reserve(plan_.files.size());
    index_.reserve(plan_.files.size());
    overlaps_.find(files_, plan_.files.size());
    common::WorkerPool pool(threads_);
    bundler_->start(pool);
    folded = fold_all(pool);
    // Work queued after a failure is skipped; bundle writes still finish.
    if (!folded) cancelled_ = true;
    bundled = bundler_->finish(folded && !plan_.stopped);
  }  // the pool drains (skipping cancelled work) and joins here
  common::Status flushed = writer_.finish();
  // A bundle flushed before the failing step failed first.
  TRY_STATUS(bundled);
  TRY_STATUS(folded);
  if (plan_.stopped) return common::fail(std::move(*plan_.stopped));
  TRY_STATUS(flushed);
  return result();
}

common::Status Packer::fold_all(common::WorkerPool& pool) {
  const std::vector<FilePlan>& plans = plan_.files;
  const size_t n = plans.size();
  file_blob_.assign(n, 0);
  next_file_.assign(n, kNone);
  size_t next = 0;
  uint64_t ahead_bytes = 0;
  const size_t max_ahead = 256 + static_cast<size_t>(threads_) * 8;
  // Files dispatched and not yet folded number fewer than this, so their outcomes never
  // share a place in the ring.
  outcomes_ = std::vector<Outcome>(max_ahead + kSmallBatchFiles);
  for (size_t m = 0; m < n; ++m) {
    while (next < n && (next == m || (next - m < max_ahead && ahead_bytes + small_bytes(next) <= kReadAheadBytes))) {
      // Neighbouring small files go to a worker together.
      size_t end = next + 1;
      uint64_t batch = small_bytes(next);
      if (plans[next].step == Step::Small) {
        while (end < n && plans[end].step == Step::Small && end - next < kSmallBatchFiles &&
               batch + plans[end].stamp.size <= kSmallBatchBytes &&
               ahead_bytes + batch + plans[end].stamp.size <= kReadAheadBytes) {
          batch += plans[end].stamp.size;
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
    TRY_STATUS(fold(m));
  }
  return {};
}

void Packer::dispatch(common::WorkerPool& pool, size_t first, size_t end) {
  const std::vector<FilePlan>& plans = plan_.files;
  const Step step = plans[first].step;
  for (size_t i = first; i < end; ++i) outcome(i) = Outcome{};
  if (step == Step::Trusted || step == Step::Cached) {
    outcome(first).done = true;
    return;
  }
  if (step == Step::Small)
    for (size_t i = first; i < end; ++i) outcome(i).slot = memory_->take(plans[i].stamp.size + 1);
  pool.submit([this, first, end, step] {
    const std::vector<FilePlan>& planned = plan_.files;
    std::vector<common::Status> results(end - first);
    for (size_t i = first; i < end && !cancelled_; ++i) {
      Outcome& out = outcome(i);
      results[i - first] = step == Step::Small ? read_small(files_[i], planned[i].stamp, out)
                                               : large_files_.chunk(files_[i], planned[i].stamp, out);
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
  const FilePlan& plan = plan_.files[i];
  Outcome& out = outcome(i);
  TRY_STATUS(out.status);
  if (plan.step == Step::Small) {
    TRY_STATUS(check_overlaps(i, out.hash));
    if (add_file(i, out.hash)) {
      memory_->give_back(out.slot.block);
      return {};
    }
    const uint64_t size = plan.stamp.size;
    const uint32_t pos = add_blob(i, out.hash, size, kNone);
    return bundler_->add(std::string_view(out.slot.data, size), out.slot.block, pos, static_cast<uint32_t>(i),
                         out.hash);
  }
  LargePlan& large = plan_.large[plan.large];
  if (plan.step == Step::Chunk)
    cache_.insert_or_assign(large.key, CachedFile{out.hash, std::move(out.chunks), large.file});
  const CachedFile& entry = plan.step == Step::Trusted ? large.trusted : cache_.at(large.key);
  TRY_STATUS(check_overlaps(i, entry.hash));
  if (add_file(i, entry.hash)) return {};
  std::vector<ContentHash> chunks;
  chunks.reserve(entry.chunks.size());
  for (const auto& c : entry.chunks) chunks.push_back(c.first);
  add_blob(i, entry.hash, plan.stamp.size, static_cast<uint32_t>(chunk_lists_.size()));
  chunk_lists_.push_back(std::move(chunks));
  large.trusted = {};
  return {};
}

common::Status Packer::check_overlaps(size_t i, const ContentHash& hash) {
  return overlaps_.check(files_, i, hash,
                         [&](uint32_t earlier) -> const ContentHash& { return blobs_[file_blob_[earlier]].hash; });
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
  common::release(plan_.files);
  common::release(plan_.large);
  common::release(outcomes_);
  common::release(index_);
  overlaps_.let_go();
  common::release(file_blob_);
  PackResult out;
  const auto& bundles = bundler_->members();
  out.bundles.reserve(bundles.size());
  for (size_t b = 0; b < bundles.size(); ++b) {
    PackedBundle& bundle = out.bundles.emplace_back();
    bundle.hash = bundler_->hash(b);
    bundle.members.reserve(bundles[b].size());
    for (uint32_t pos : bundles[b]) {
      BlobRecord& blob = blobs_[pos];
      blob.bundle = static_cast<uint32_t>(b);
      blob.member = static_cast<uint32_t>(bundle.members.size());
      bundle.members.push_back({{}, blob.size, bundle.size});  // named below
      bundle.size += blob.size;
    }
  }
  bundler_->let_go_members();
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

}  // namespace trovel::store
