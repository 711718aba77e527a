#include "store.hpp"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "common/blake3.hpp"
#include "common/fd.hpp"
#include "common/heap.hpp"
#include "common/workers.hpp"
#include "hash_cache.hpp"
#include "packer.hpp"

namespace trovel::store {

using hash_cache::HashCache;
using manifest::ContentHash;

bool in_store(const fs::path& root, const ContentHash& hash) {
  struct stat st;
  return ::stat(manifest::object_path(root, hash).c_str(), &st) == 0;
}

Examined examine(const fs::path& root, const ContentHash& hash, uint64_t size, bool follow_links) {
  const fs::path path = manifest::object_path(root, hash);
  // One open and one fstat for each object looked at: opened without blocking, so that a FIFO
  // there cannot hang the run (reads of a regular file ignore the flag), and not through a link
  // unless links are followed.
  auto fd = common::Fd::open(path, O_RDONLY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (!fd)
    return {fd.error().code() == std::errc::no_such_file_or_directory ? Held::Missing : Held::Damaged,
            fd.error().message()};
  auto st = common::regular_stat(*fd);
  if (!st) return {Held::Damaged, st.error().message()};
  if (static_cast<uint64_t>(st->st_size) != size)
    return {Held::Damaged, fmt::format("it holds {} bytes, the object {}", st->st_size, size)};
  // Many objects are examined at once, each on one thread.
  auto digest = common::blake3_fd(*fd, size, 1);
  if (!digest) return {Held::Damaged, digest.error().message()};
  if (ContentHash(*digest) != hash) return {Held::Damaged, fmt::format("its bytes hash to {}", ContentHash(*digest))};
  return {Held::Sound, {}};
}

common::Result<PackResult> pack(std::vector<inputs::SourceFile> files, const fs::path& output,
                                const std::optional<fs::path>& upstream, const std::optional<fs::path>& hash_cache_path,
                                Options options) {
  const fs::path root = output / "store";
  std::unique_ptr<HashCache> cache;
  if (options.cache) {
    cache = std::make_unique<HashCache>(std::move(*options.cache));
  } else {
    TRY(HashCache loaded, hash_cache::load(hash_cache_path));
    cache = std::make_unique<HashCache>(std::move(loaded));
  }
  unsigned threads = options.threads ? options.threads : common::usable_cpus();
  PackResult result;
  {
    FileList list(std::move(files));
    auto packer = std::make_unique<Packer>(list, root, upstream, *cache, threads);
    TRY(result, packer->run());
  }
  if (hash_cache_path) TRY_STATUS(hash_cache::save(*hash_cache_path, *cache));
  fmt::print(stderr, "packed {} blobs, {} bundles\n", result.blobs.size(), result.bundles.size());
  return result;
}

}  // namespace trovel::store
