// The download engine: fetches the store objects an install run found missing into the local
// store. A bounded number of workers take the objects in plan order; every body is hashed and
// written to a scratch file beside its final place as it arrives, then flushed, hashed again
// from disk and only then renamed into the store, so a worker holds a small buffer, never a
// whole object. Each object gets five attempts; the whole run is paced
// to a bandwidth limit; each stored object is reported through a progress callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/atomic_file.hpp"
#include "common/blake3.hpp"
#include "common/error.hpp"
#include "game/cdn_token.hpp"
#include "manifest/manifest.hpp"

namespace game::download {

namespace fs = std::filesystem;

// The largest chunk the packer makes; a chunk body larger than this is cut off.
inline constexpr uint64_t kMaxChunkBytes = uint64_t{16} << 20;
inline constexpr int kAttempts = 5;
// A request is given up once fewer than kStallBytesPerSecond arrive, on average, for
// kStallTime on end. There is no limit on a request's whole time: on a slow line the largest
// object takes minutes, and a request that still makes progress is let finish.
inline constexpr std::chrono::seconds kStallTime{60};
inline constexpr long kStallBytesPerSecond = 1024;

struct DownloadOutcome {
  manifest::ContentHash hash;
  uint64_t bytes = 0;  // length of the response body
};

// Called once per stored object with its byte count, from the worker that stored it (any
// thread), after the object is in the store and before the worker paces itself.
using ProgressCallback = std::function<void(uint64_t bytes)>;

// Largest body accepted per object: a bundle's own size; anything else (a chunk) kMaxChunkBytes.
class SizeLimits {
 public:
  SizeLimits() = default;
  explicit SizeLimits(const manifest::Manifest& m);
  uint64_t for_object(const manifest::ContentHash& hash) const;

 private:
  std::unordered_map<manifest::ContentHash, uint64_t> bundles_;
};

// The bandwidth pacer of one run: keeps the average rate since `start` at or below `limit`
// bytes per second (0 = no limit). Thread-safe.
class Pacer {
 public:
  Pacer(uint64_t limit, std::chrono::steady_clock::time_point start) : limit_(limit), start_(start) {}
  // Adds a stored object's bytes and answers how long its worker must sleep now.
  std::chrono::nanoseconds record(uint64_t bytes);
  // The wait once `total` bytes are stored `elapsed_seconds` after the start.
  static double wait_seconds(uint64_t total, uint64_t limit, double elapsed_seconds);

 private:
  std::mutex mu_;
  uint64_t total_ = 0;
  const uint64_t limit_;
  const std::chrono::steady_clock::time_point start_;
};

// min(max(n, 2), 16) for n usable processors; 8 when the count is unknown (none or 0).
unsigned parallelism_for(std::optional<unsigned> processors);
// parallelism_for the processors this process may run on.
unsigned default_parallelism();

// A new scratch path beside `final_path`: "{name}.{pid}.{seq}.tmp" ("object" without a name),
// seq counting the scratch names this process made, from 0.
fs::path scratch_object_path(const fs::path& final_path);

// base without trailing "/" + "/" + the object's path in the store layout.
std::string object_address(std::string_view chunk_store_base, const manifest::ContentHash& hash);

// One attempt's body as it arrives: hashed, and written through a small buffer to the scratch
// file `scratch` beside `final_path` (created at the first byte). A failure to create or write
// the scratch file stops the writing but not the hashing, and is reported by `finish` only
// after the hash is judged: a wrong body reads "hash mismatch" whatever the disk did.
class ObjectWriter {
 public:
  // With `folder` (the object's store folder, open), the scratch file is created and renamed
  // relative to it rather than through the paths.
  ObjectWriter(fs::path final_path, fs::path scratch, const common::Fd* folder = nullptr);
  void take(std::string_view piece);
  uint64_t bytes() const { return bytes_; }
  // Once the body is complete: "hash mismatch: expected {}, got {}", else the scratch file's
  // failure, else the flushed scratch file hashed again from disk ("re-reading {} to verify
  // the write", "post-write verification failed: ..."). Answers the scratch file, flushed and
  // not yet renamed; on failure it is removed.
  common::Result<common::AtomicFile> finish(const manifest::ContentHash& expected);

 private:
  void write_out();
  bool open_scratch();

  fs::path final_path_, scratch_;
  const common::Fd* folder_;
  common::Blake3 hasher_;
  std::optional<common::AtomicFile> file_;
  std::optional<common::Error> write_error_;
  std::string buffer_;
  uint64_t bytes_ = 0;
};

struct Run {
  fs::path install_root;
  std::vector<manifest::ContentHash> missing;  // in plan order
  unsigned concurrency = 8;                    // at least 1
  uint64_t bandwidth_limit = 0;                // bytes per second, 0 = none
  std::optional<CdnToken> token;               // appended to every address when present
  std::string chunk_store_base;
  SizeLimits size_limits;
  ProgressCallback progress;  // may be empty
  std::chrono::seconds stall_time = kStallTime;
};

// Fetches every object of the run. Answers the outcomes in list order, or the first error in
// list order. After a failure no further object is started, and the call returns only once the
// objects already started have ended (stored or failed), so no worker outlives the run.
// Blocking.
common::Result<std::vector<DownloadOutcome>> download_all(Run run);

}  // namespace game::download
