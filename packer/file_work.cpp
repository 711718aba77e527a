#include "file_work.hpp"

#include <fcntl.h>

#include "chunker.hpp"
#include "common/blake3.hpp"
#include "common/fd.hpp"

namespace trovel::store {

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

}  // namespace trovel::store
