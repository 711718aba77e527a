/*
 * Reads a small file into its slot and accepts it only if its length and then its times still
 * match what was planned; the hash is taken last. Other readers can use the same stamp check once
 * they have read their last byte.
 */
#include "file_work.hpp"

#include "common/blake3.hpp"
#include "common/fd.hpp"

namespace trovel::store {

std::string size_changed(const inputs::SourceFile& f, uint64_t expected, uint64_t got) {
  return fmt::format("{} changed while it was packed: its size was {} bytes, {} bytes were read",
                     inputs::lossy_text(f.path.native()), expected, got);
}

namespace {
// Signed 64-bit nanoseconds reach to the year 2262.
int64_t nanoseconds(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }
}  // namespace

Stamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

common::Status expect_unchanged(const inputs::SourceFile& file, const common::Fd& fd, const Stamp& planned) {
  TRY(struct stat st, fd.stat());
  if (stamp_of(st) != planned)
    return common::failf("{} changed while it was packed: it was written to after its size was taken",
                         inputs::lossy_text(file.path.native()));
  return {};
}

common::Status read_small(const inputs::SourceFile& file, const Stamp& planned, Outcome& out) {
  if (!out.slot.data) return common::fail(common::last_os_error(ENOMEM));
  TRY(common::Fd fd, inputs::open_source(file));
  const uint64_t size = planned.size;
  // One byte more than the size, to see a file that grew.
  TRY(size_t got, fd.read_full(out.slot.data, size + 1));
  // With 10 bytes planned, 9 read means the file shrank and 11 that it grew; a rewrite of equal
  // length is left to the stamp check.
  if (got != size) return common::fail(size_changed(file, size, got));
  // Has to follow the read: a check made before it would miss a write that happens during it.
  TRY_STATUS(expect_unchanged(file, fd, planned));
  out.hash = ContentHash::of(std::string_view(out.slot.data, got));
  return {};
}

}  // namespace trovel::store
