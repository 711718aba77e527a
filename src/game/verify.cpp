#include "game/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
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

// Missing, or a FIFO, device or socket in the file's place: no game file is there, so it is a
// mismatch to repair, never something to open and wait on. (A folder there is a hashing error.)
bool no_game_file(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The outcome for one destination: missing, hashed, or an error (kept apart: only the first
// one matters).
struct Outcome {
  enum Kind : uint8_t { Missing, Hashed, Failed } kind = Missing;
  ContentHash hash;
};

Outcome check_one(const fs::path& file, std::optional<Error>& error) {
  auto h = hash_file(file);
  if (h) return {Outcome::Hashed, *h};
  if (no_game_file(file)) return {Outcome::Missing, {}};
  error = std::move(h.error());
  return {Outcome::Failed, {}};
}

// The failure of the lowest index among the destinations checked; later ones need not be
// hashed.
class FirstFailure {
 public:
  size_t index() const { return index_.load(std::memory_order_relaxed); }
  void offer(size_t i, Error e) {
    std::lock_guard lock(mu_);
    if (i >= index_.load(std::memory_order_relaxed)) return;
    error_ = std::move(e);
    index_.store(i, std::memory_order_relaxed);
  }
  Error take() { return std::move(*error_); }

 private:
  std::mutex mu_;
  std::atomic<size_t> index_{SIZE_MAX};
  std::optional<Error> error_;
};

}  // namespace

Result<ContentHash> hash_file(const fs::path& path) {
  auto fd = common::Fd::open(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return common::fail(std::move(fd.error()).context(fmt::format("opening {}", path.string())));
  // One fstat per file, on the open descriptor: its size serves the hashing too.
  TRY(struct stat st, common::regular_stat(*fd));
  TRY(common::Digest d, common::blake3_fd(*fd, static_cast<uint64_t>(st.st_size), common::hash_workers()));
  return ContentHash(d);
}

Result<VerifyReport> verify_install(const fs::path& install_root, const manifest::Manifest& m,
                                    manifest::Platform platform) {
  std::vector<FileEntry> files;
  for (const auto& blob : m.blobs)
    for (const auto& d : blob.destinations)
      if (d.platform == platform && !paths::is_launcher_config(d.path)) files.push_back({blob.hash, d.path});
  return verify_files(install_root, files);
}

Result<VerifyReport> verify_files(const fs::path& install_root, std::span<const FileEntry> files) {
  // A file's path is made by the worker that hashes it, so that a release of many files is not
  // held a second time as paths.
  std::vector<Outcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  FirstFailure failure;
  common::run_on_threads(std::min<size_t>(common::usable_cpus(), files.size()), [&] {
    while (true) {
      size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size() || i > failure.index()) return;
      const std::string_view path = files[i].path;
      if (!paths::check_destination(path)) continue;  // refused: counted as a mismatch below
      std::optional<Error> error;
      outcomes[i] = check_one(paths::destination_abs(install_root, path), error);
      if (error) failure.offer(i, std::move(*error));
    }
  });

  VerifyReport report;
  for (size_t i = 0; i < files.size(); ++i) {
    ++report.checked;
    const Outcome& o = outcomes[i];
    if (o.kind == Outcome::Failed) return common::fail(failure.take());
    if (o.kind == Outcome::Missing || o.hash != files[i].hash) report.mismatches.push_back(files[i].hash);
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
