#include "store.hpp"

#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <thread>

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

common::Result<PackResult> pack(std::vector<inputs::SourceFile> files, const fs::path& output,
                                const std::optional<fs::path>& upstream, const std::optional<fs::path>& hash_cache_path,
                                Options options) {
  const fs::path root = output / "store";
  TRY(HashCache loaded, hash_cache::load(hash_cache_path));
  auto cache = std::make_unique<HashCache>(std::move(loaded));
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
