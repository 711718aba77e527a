#include "bundler.hpp"

#include <cstring>

#include "common/heap.hpp"
#include "file_work.hpp"
#include "store.hpp"

namespace trovel::store {

namespace {

// Bundles being published at once, at most (the temporaries' names rely on it).
constexpr size_t kPublishesInFlight = 1;

}  // namespace

common::Status Bundler::add(std::string_view bytes, size_t block, uint32_t blob, uint32_t file,
                            const ContentHash& hash) {
  append(bytes);
  memory_.give_back(block);
  pending_.push_back({blob, {file, bytes.size(), hash}});
  pending_bytes_ += bytes.size();
  if (pending_bytes_ >= kBundleThreshold) close();
  return {};
}

common::Status Bundler::finish(bool close_last) {
  if (close_last && !pending_.empty()) close();
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return publishing_ == 0; });
  }
  open_job_.reset();  // an unfinished bundle's temporary goes once its pieces are in
  if (error_) return common::fail(std::move(*error_));
  return {};
}

void Bundler::let_go_members() { common::release(bundles_); }

std::shared_ptr<BundleJob> Bundler::open_job() {
  if (!open_job_) {
    open_job_ = std::make_shared<BundleJob>(pieces_);
    open_job_->hash_only = expect_present_.load();
    // At most two bundles are written at once (the one filling, the one being published).
    open_job_->slot = static_cast<unsigned>(jobs_.size() % 2);
  }
  return open_job_;
}

void Bundler::append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!piece_.data) {
      piece_ = pieces_.take();
    } else if (piece_.used == PiecePool::kPiece) {
      hand_piece(false);
      continue;
    }
    const size_t n = std::min(PiecePool::kPiece - piece_.used, bytes.size());
    std::memcpy(piece_.data.get() + piece_.used, bytes.data(), n);
    piece_.used += n;
    bytes.remove_prefix(n);
  }
}

void Bundler::hand_piece(bool last) {
  auto job = open_job();
  const size_t index = job->hand_out();
  const bool only = last && index == 0;
  pool_->submit([this, job, index, only, piece = std::make_shared<PiecePool::Piece>(std::move(piece_))] {
    job->store_piece(index, std::move(*piece), only, writer_);
  });
  piece_ = {};
}

void Bundler::close() {
  if (piece_.data) hand_piece(true);
  auto job = open_job();
  open_job_ = nullptr;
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
  // One bundle is published at a time, and the temporaries' names rely on it.
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return publishing_ < kPublishesInFlight; });
    ++publishing_;
  }
  // Queued after its pieces, so that each one it waits for is running or done.
  pool_->submit([this, job] {
    common::Status st = publish(*job);
    job->file.reset();              // an unwanted bundle's temporary goes
    common::release(job->members);  // the job is kept for its hash alone
    std::lock_guard lock(mutex_);
    if (!st && !error_) error_ = std::move(st.error());
    --publishing_;
    idle_.notify_all();
  });
}

common::Status Bundler::publish(BundleJob& job) {
  TRY_STATUS(job.finish_hash());
  TRY(bool wanted, writer_.claim(job.hash, job.size));
  expect_present_ = !wanted;
  if (!wanted) return {};
  if (job.hash_only) TRY_STATUS(write_again(job));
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
