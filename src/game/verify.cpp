#include "game/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "common/blake3.hpp"
#include "common/fd.hpp"
#include "common/workers.hpp"
#include "game/paths.hpp"

namespace game::verify {

using common::Error;
using common::Result;
using manifest::ContentHash;

namespace {

// Hashes an open file: a big one with positioned reads on several threads. A read error is
// the bare system error.
Result<ContentHash> hash_fd(const common::Fd& fd) {
  TRY(common::Digest d, common::blake3_fd(fd, common::hash_workers()));
  return ContentHash(d);
}

// Opens a file to hash: the open's failure under "opening {}"; one that is no regular file as
// the system's text (a folder) or "not a regular file".
Result<common::Fd> open_to_hash(const fs::path& path) {
  auto fd = common::Fd::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return common::fail(std::move(fd.error()).context(fmt::format("opening {}", path.string())));
  TRY_STATUS(common::expect_regular(*fd));
  return std::move(*fd);
}

// Missing, or a FIFO, device or socket in the file's place: no game file is there, so it is a
// mismatch to repair, never something to open and wait on. (A folder there is a hashing error.)
bool no_game_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The outcome for one destination: missing, hashed, or an error.
struct Outcome {
  enum Kind : uint8_t { Missing, Hashed, Failed } kind = Missing;
  ContentHash hash;
  std::optional<Error> error;
};

Outcome check_one(const fs::path& file) {
  auto h = hash_file(file);
  if (h) return {Outcome::Hashed, *h, {}};
  if (no_game_file(file)) return {Outcome::Missing, {}, {}};
  return {Outcome::Failed, {}, std::move(h.error())};
}

}  // namespace

Result<ContentHash> hash_file(const fs::path& path) {
  TRY(common::Fd fd, open_to_hash(path));
  return hash_fd(fd);
}

Result<VerifyReport> verify_install(const fs::path& install_root, const manifest::Manifest& m,
                                    manifest::Platform platform) {
  struct Entry {
    const ContentHash* blob_hash;
    fs::path file;  // empty when the destination text is refused
  };
  std::vector<Entry> entries;
  for (const auto& blob : m.blobs) {
    for (const auto& d : blob.destinations) {
      if (d.platform != platform) continue;
      Entry e{&blob.hash, {}};
      if (paths::check_destination(d.path)) e.file = paths::destination_abs(install_root, d.path);
      entries.push_back(std::move(e));
    }
  }

  std::vector<Outcome> outcomes(entries.size());
  std::atomic<size_t> next{0};
  // Index of the first failure seen so far; entries after it need not be hashed.
  std::atomic<size_t> first_failure{SIZE_MAX};
  common::run_on_threads(std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), entries.size()), [&] {
    while (true) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= entries.size() || i > first_failure.load(std::memory_order_relaxed)) return;
      if (entries[i].file.empty()) continue;  // refused: counted as a mismatch below
      outcomes[i] = check_one(entries[i].file);
      if (outcomes[i].kind == Outcome::Failed) {
        size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  });

  VerifyReport report;
  for (size_t i = 0; i < entries.size(); ++i) {
    ++report.checked;
    Outcome& o = outcomes[i];
    if (o.kind == Outcome::Failed) return common::fail(std::move(*o.error));
    if (o.kind == Outcome::Missing || o.hash != *entries[i].blob_hash)
      report.mismatches.push_back(*entries[i].blob_hash);
  }
  return report;
}

Result<bool> verify_single_file(const fs::path& install_root, const manifest::Manifest& m, manifest::Platform platform,
                                std::string_view suffix) {
  for (const auto& blob : m.blobs) {
    for (const auto& d : blob.destinations) {
      if (d.platform != platform || !std::string_view(d.path).ends_with(suffix)) continue;
      if (!paths::check_destination(d.path)) return false;
      fs::path file = paths::destination_abs(install_root, d.path);
      if (no_game_file(file)) return false;
      TRY(ContentHash h, hash_file(file));
      return h == blob.hash;
    }
  }
  return false;
}

}  // namespace game::verify
