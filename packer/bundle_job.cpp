/*
 * Hashes the pieces of one bundle on several threads and appends them to its temporary in index
 * order. An index must come from hand_out() before store_piece() runs with it, as that makes the
 * slot its result goes into. Results are recorded under the job's lock, while hashing and writing
 * run outside it. finish_hash() waits for the count of done pieces to reach the count handed out,
 * so it belongs after the last hand_out().
 */
#include "bundle_job.hpp"

namespace trovel::store {

PiecePool::Piece PiecePool::take() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return out_ < kMost; });
  ++out_;
  Piece piece;
  if (free_.empty()) {
    piece.data.reset(new char[kPiece]);  // left uninitialised on purpose
  } else {
    piece.data = std::move(free_.back());
    free_.pop_back();
  }
  return piece;
}

void PiecePool::give_back(Piece piece) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(piece.data));
  --out_;
  room_.notify_all();
}

common::Status BundleJob::open(Writer& writer) {
  TRY(common::AtomicFile f, writer.temporary(slot));
  file.emplace(std::move(f));
  return {};
}

size_t BundleJob::hand_out() {
  std::lock_guard lock(mutex_);
  cvs_.emplace_back();
  return handed_++;
}

void BundleJob::store_piece(size_t index, PiecePool::Piece piece, bool only, Writer& writer) {
  common::ChainingValue cv{};
  common::Digest digest{};
  if (only)
    digest = common::blake3(piece.bytes());
  else
    cv = common::piece_cv(piece.data.get(), piece.used, uint64_t{index} * PiecePool::kPiece);
  if (hash_only) pieces_.give_back(std::move(piece));
  std::unique_lock lock(mutex_);
  if (only) only_digest_ = digest;
  cvs_[index] = cv;
  if (hash_only) {
    ++done_;
    piece_done_.notify_all();
    return;
  }
  ready_.emplace(index, std::move(piece));
  // If another worker is writing, the piece can stay in the map: that worker looks for the next
  // index again under this lock before it clears writing_, so no piece is left behind.
  if (!writing_) write_ready(lock, writer);
}

void BundleJob::write_ready(std::unique_lock<std::mutex>& lock, Writer& writer) {
  writing_ = true;
  for (auto next = ready_.find(next_write_); next != ready_.end(); next = ready_.find(next_write_)) {
    PiecePool::Piece piece = std::move(next->second);
    ready_.erase(next);
    ++next_write_;
    // After a failed write the later pieces are still taken, given back and counted, only not
    // written. Otherwise take() would run out of room and finish_hash() would wait forever.
    const bool write = status_.has_value();
    lock.unlock();
    common::Status written;
    if (write && !file) written = open(writer);
    if (write && written) written = file->write(piece.bytes());
    pieces_.give_back(std::move(piece));
    lock.lock();
    if (!written && status_) status_ = std::move(written);
    ++done_;
    piece_done_.notify_all();
  }
  writing_ = false;
}

common::Status BundleJob::finish_hash() {
  std::unique_lock lock(mutex_);
  piece_done_.wait(lock, [&] { return done_ == handed_; });
  if (handed_ == 0)
    hash = ContentHash(common::blake3(std::string_view()));
  else if (handed_ == 1)
    hash = ContentHash(only_digest_);
  else
    hash = ContentHash(common::join_pieces(cvs_));
  return std::move(status_);
}

}  // namespace trovel::store
