#include "bundler.hpp"

#include "common/heap.hpp"
#include "file_work.hpp"
#include "store.hpp"

namespace trovel::store {

namespace {

// A pending bundle's contents are hashed and written to its temporary on a worker in segments
// of about this many bytes as its members arrive, and their memory given back.
constexpr uint64_t kHashSegmentBytes = 4ull << 20;
// Bundles being written at once, at most (the temporaries' names rely on it).
constexpr size_t kBundleWritesInFlight = 1;
// Members' bytes handed to segments and not yet written, at most (beyond one segment).
constexpr uint64_t kWriteBehindBytes = 4ull << 20;

}  // namespace

common::Status Bundler::add(std::string_view bytes, size_t block, uint32_t blob, uint32_t file,
                            const ContentHash& hash) {
  pending_.push_back({bytes, block, blob, {file, bytes.size(), hash}});
  pending_bytes_ += bytes.size();
  unhashed_bytes_ += bytes.size();
  if (pending_bytes_ >= kBundleThreshold) {
    close();
  } else if (unhashed_bytes_ >= kHashSegmentBytes) {
    hash_segment();
  }
  return {};
}

common::Status Bundler::finish(bool close_last) {
  if (close_last && !pending_.empty()) close();
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return writes_ == 0; });
  }
  open_job_.reset();  // an unfinished bundle's temporary goes
  if (error_) return common::fail(std::move(*error_));
  return {};
}

void Bundler::let_go_members() { common::release(bundles_); }

BundleJob::Segment Bundler::take_segment() {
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

std::shared_ptr<BundleJob> Bundler::open_job() {
  if (!open_job_) {
    open_job_ = std::make_shared<BundleJob>();
    open_job_->hash_only = expect_present_.load();
    // At most two bundles are written at once (the one filling, the one being written).
    open_job_->slot = static_cast<unsigned>(jobs_.size() % 2);
  }
  return open_job_;
}

void Bundler::hash_segment() {
  auto job = open_job();
  const size_t turn = job->segments++;
  BundleJob::Segment segment = take_segment();
  const uint64_t bytes = hand_over(segment);
  pool_->submit([this, job, turn, segment = std::move(segment), bytes] {
    job->add_in_turn(turn, segment, writer_, memory_);
    written_back(bytes);
  });
}

uint64_t Bundler::hand_over(const BundleJob::Segment& segment) {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return unwritten_bytes_ <= kWriteBehindBytes; });
  unwritten_bytes_ += segment.bytes;
  return segment.bytes;
}

void Bundler::written_back(uint64_t bytes) {
  std::lock_guard lock(mutex_);
  unwritten_bytes_ -= bytes;
  room_.notify_all();
}

void Bundler::close() {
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
    for (const Member& p : pending_) job->members.push_back(p.source);
  }
  job->size = pending_bytes_;
  pending_.clear();
  pending_bytes_ = 0;
  jobs_.push_back(job);
  // One bundle is written at a time, and the temporaries' names rely on it.
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return writes_ < kBundleWritesInFlight; });
    ++writes_;
  }
  pool_->submit([this, job, turn, rest = std::move(rest), rest_bytes] {
    job->add_in_turn(turn, rest, writer_, memory_);
    written_back(rest_bytes);
    common::Status st = publish(*job);
    job->file.reset();              // an unwanted bundle's temporary goes
    common::release(job->staging);  // the job is kept for its hash alone
    common::release(job->members);
    std::lock_guard lock(mutex_);
    if (!st && !error_) error_ = std::move(st.error());
    --writes_;
    idle_.notify_all();
  });
}

common::Status Bundler::publish(BundleJob& job) {
  job.hash = ContentHash(job.hasher.finalize());
  TRY_STATUS(job.status);
  TRY(bool wanted, writer_.claim(job.hash, job.size));
  expect_present_ = !wanted;
  if (!wanted) return {};
  if (job.hash_only) TRY_STATUS(write_again(job));
  TRY_STATUS(job.write_staged(writer_));
  if (!job.file) TRY_STATUS(job.open(writer_));  // a bundle of empty files only
  return writer_.publish_claimed(job.hash, std::move(*job.file));
}

common::Status Bundler::write_again(BundleJob& job) {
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

}  // namespace trovel::store
