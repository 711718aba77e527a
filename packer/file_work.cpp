#include "file_work.hpp"

#include "common/blake3.hpp"
#include "common/fd.hpp"

namespace trovel::store {

std::string size_changed(const inputs::SourceFile& f, uint64_t expected, uint64_t got) {
  return fmt::format("{} changed while it was packed: its size was {} bytes, {} bytes were read",
                     inputs::lossy_text(f.path.native()), expected, got);
}

common::Status read_small(const inputs::SourceFile& file, uint64_t size, Outcome& out) {
  if (!out.slot.data) return common::fail(common::last_os_error(ENOMEM));
  TRY(common::Fd fd, inputs::open_source(file));
  // One byte more than the size, to see a file that grew.
  TRY(size_t got, fd.read_full(out.slot.data, size + 1));
  if (got != size) return common::fail(size_changed(file, size, got));
  out.hash = ContentHash::of(std::string_view(out.slot.data, got));
  return {};
}

}  // namespace trovel::store
