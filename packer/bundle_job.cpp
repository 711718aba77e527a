#include "bundle_job.hpp"

namespace trovel::store {

common::Status BundleJob::open(Writer& writer) {
  TRY(common::AtomicFile f, writer.temporary(slot));
  file.emplace(std::move(f));
  return {};
}

common::Status BundleJob::write_staged(Writer& writer) {
  if (staging.empty()) return {};
  if (!file) TRY_STATUS(open(writer));
  TRY_STATUS(file->write(staging));
  staging.clear();
  return {};
}

void BundleJob::add_in_turn(size_t turn, const Segment& segment, Writer& writer, SmallMemory& memory) {
  std::unique_lock lock(mutex);
  // Earlier turns were queued first, so each one waited for is already running.
  cv.wait(lock, [&] { return next_turn == turn; });
  for (std::string_view piece : segment.pieces) {
    hasher.update(piece);
    if (!status || hash_only) continue;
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

}  // namespace trovel::store
