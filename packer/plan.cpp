/*
 * Decides for the listed files, in order, how each one's content will be obtained: small files
 * keep the step a new record starts with, while large ones are chunked, stand on a cache entry, or
 * share the outcome of an earlier file with the same key. File stats and then chunk checks run in
 * parallel and fill arrays indexed by position; one serial pass over the finished arrays makes the
 * decisions. The first failed stat or unusable modification time ends the plan there, leaving the
 * files before it planned and the error in `stopped`.
 */
#include "plan.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unordered_map>

#include "common/workers.hpp"
#include "store.hpp"

namespace trovel::store {

namespace {

struct Meta {
  struct stat st {};
  int err = 0;  // errno of a failed stat
};

std::vector<Meta> stat_all(const FileList& files, unsigned threads) {
  std::vector<Meta> metas(files.size());
  common::for_each_index(files.size(), threads, [&](size_t i) {
    if (::lstat(files.path(i), &metas[i].st) != 0) metas[i].err = errno;
  });
  return metas;
}

// Which entries of the cache stand for their files, the chunks of each read back in parallel:
// by the files' positions, for the large files whose entries were made from them.
std::vector<char> usable_entries(const FileList& files, const std::vector<Meta>& metas, const HashCache& cache,
                                 Writer& writer, unsigned threads) {
  std::vector<std::pair<size_t, const CachedFile*>> candidates;
  // Stops at the first failure because the plan ends there too; later files stay marked unusable.
  for (size_t i = 0; i < metas.size() && !metas[i].err; ++i) {
    const struct stat& st = metas[i].st;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < kLargeFileSize) continue;
    auto ms = hash_cache::mtime_millis(st);
    if (!ms) break;
    auto e = cache.find(hash_cache::key(files.path(i), size, *ms));
    if (e != cache.end() && hash_cache::belongs_to(e->second, size, st)) candidates.push_back({i, &e->second});
  }
  // Chunk by chunk, so that one big file's are read back on every thread.
  std::vector<std::pair<size_t, const std::pair<ContentHash, uint64_t>*>> chunks;  // candidate, chunk
  for (size_t c = 0; c < candidates.size(); ++c)
    for (const auto& chunk : candidates[c].second->chunks) chunks.push_back({c, &chunk});
  // Bytes rather than `bool`, whose packed bits would make threads writing neighbouring results
  // race.
  std::vector<char> sound(chunks.size(), 0);
  common::for_each_index(chunks.size(), threads, [&](size_t k) {
    sound[k] = writer.present(chunks[k].second->first, chunks[k].second->second);
  });
  std::vector<char> usable(metas.size(), 0);
  for (const auto& [file, entry] : candidates) usable[file] = 1;
  // One unsound chunk rules out its whole entry: with candidates of 3 and 1 chunks, a failure at k
  // = 3 clears the second candidate's file.
  for (size_t k = 0; k < chunks.size(); ++k)
    if (!sound[k]) usable[candidates[chunks[k].first].first] = 0;
  return usable;
}

}  // namespace

Plan make_plan(const FileList& files, const HashCache& cache, Writer& writer, unsigned threads) {
  Plan plan;
  std::vector<Meta> metas = stat_all(files, threads);
  const std::vector<char> usable = usable_entries(files, metas, cache, writer, threads);
  std::unordered_map<std::string, size_t> first_chunked;  // key -> file chunked for it
  std::unordered_map<std::string, CachedFile> trusted;    // key -> entry used
  plan.files.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const struct stat& st = metas[i].st;
    if (metas[i].err) {
      plan.stopped = common::last_os_error(metas[i].err);
      break;
    }
    FilePlan& file = plan.files.emplace_back();
    file.stamp = stamp_of(st);
    const uint64_t size = file.stamp.size;
    if (size < kLargeFileSize) continue;
    auto ms = hash_cache::mtime_millis(st);
    if (!ms) {
      // The record was added before the time was known; without removing it, a failure at file 5
      // would leave six planned files instead of five.
      plan.files.pop_back();
      plan.stopped = std::move(ms.error());
      break;
    }
    file.large = static_cast<uint32_t>(plan.large.size());
    LargePlan& large = plan.large.emplace_back();
    large.key = hash_cache::key(files.path(i), size, *ms);
    large.file = hash_cache::identity_of(st);
    // Asked before `usable`, since the entry under this key will be replaced by the earlier file's
    // chunking.
    if (first_chunked.contains(large.key)) {
      file.step = Step::Cached;
    } else if (auto t = trusted.find(large.key); t != trusted.end()) {
      file.step = Step::Trusted;
      large.trusted = t->second;
    } else if (usable[i]) {
      file.step = Step::Trusted;
      // `usable[i]` is set only after this same key was found, so `at` succeeds.
      large.trusted = cache.at(large.key);
      trusted.emplace(large.key, large.trusted);
    } else {
      file.step = Step::Chunk;
      first_chunked.emplace(large.key, i);
    }
  }
  return plan;
}

}  // namespace trovel::store
