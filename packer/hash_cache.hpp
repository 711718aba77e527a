// The hash cache: for each large file already packed, under the key "{path}|{size}|{mtime ms}",
// its content hash and chunk list, so that a later run can skip reading it.
//
// The file is one compact JSON object:
// {"<key>":{"hash":"b3:..","chunks":[["b3:..",len],..],"file":[dev,inode,ctime ns]},..}.
// "file" is the identity of the file the entry was made from: the key alone (path, size,
// modification time) is kept by a file rewritten in place or swapped for another, and an
// entry is trusted only for the very file it was made from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "manifest/content_hash.hpp"

namespace trovel::hash_cache {

namespace fs = std::filesystem;

// Which file an entry was made from: it changes when the file is replaced (device, inode) or
// written, renamed or has its times set (change time, which no caller can set back).
struct FileIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of `st`; none for a change time before 1970, which cannot be recorded.
std::optional<FileIdentity> identity_of(const struct stat& st);

struct CachedFile {
  manifest::ContentHash hash;                                      // of the whole file
  std::vector<std::pair<manifest::ContentHash, uint64_t>> chunks;  // (chunk hash, length), in file order
  std::optional<FileIdentity> file;  // none in entries of older caches: those are never trusted
  friend bool operator==(const CachedFile&, const CachedFile&) = default;
};

// Whether `entry` can stand for the file of `size` bytes and identity `st` without reading
// it: it was made from that very file, and its chunks cover exactly its size. (Whether the
// chunks' objects are sound is the store's to judge.)
bool belongs_to(const CachedFile& entry, uint64_t size, const struct stat& st);

// Kept sorted, so that the saved file does not change when its content does not.
using HashCache = std::map<std::string, CachedFile>;

// "{path}|{size}|{mtime in whole milliseconds since 1970}" (the path as lossy UTF-8 text).
std::string key(const fs::path& path, uint64_t size, unsigned __int128 mtime_ms);
// The modification time of `st` in whole milliseconds since 1970-01-01 UTC; a time before it
// gives "second time provided was later than self".
common::Result<unsigned __int128> mtime_millis(const struct stat& st);

// Reads the cache file's text. Errors read "<reason> at line L column C", e.g.
// "EOF while parsing a value at line 1 column 0" or "missing field `hash` at line 1 column 9";
// a hash that is not a content hash is "invalid value: string \"x\", expected a content hash".
common::Result<HashCache> parse(std::string_view text);
// Compact JSON, entries in key order, no final line feed.
std::string serialize(const HashCache& cache);

// A cache of a few hundred bytes per large file: past this size a file is not one.
inline constexpr size_t kMaxFileBytes = size_t{1} << 30;

// No path: an empty cache. A path whose metadata cannot be read: an empty cache. Otherwise the
// file must read and parse.
common::Result<HashCache> load(const std::optional<fs::path>& path);
// Creates the file's folder when missing and replaces the file (temporary, flush, rename),
// unless it holds exactly the bytes it would get. Errors name the folder or file. A cache file that is a symbolic link
// stays one: the file it names is replaced.
common::Status save(const fs::path& path, const HashCache& cache);

}  // namespace trovel::hash_cache
