#include "game/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "common/blake3.hpp"
#include "game/paths.hpp"

namespace game::verify {

using common::Error;
using common::Result;

namespace {

constexpr size_t kPiece = 1 << 20;

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Hashes an open file. A read error is the bare system error.
Result<std::string> hash_fd(int fd) {
  thread_local std::unique_ptr<char[]> buf(new char[kPiece]);
  common::Blake3 hasher;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::os_error(errno));
    }
    if (n == 0) break;
    hasher.update(buf.get(), static_cast<size_t>(n));
  }
  return manifest::hash_text(hasher.finalize());
}

bool exists_no_error(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The outcome for one destination: missing, hashed, or an error.
struct Outcome {
  enum Kind : uint8_t { Missing, Hashed, Failed } kind = Missing;
  std::string hash;
  std::optional<Error> error;
};

Outcome check_one(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (!exists_no_error(file)) return {Outcome::Missing, {}, {}};
    return {Outcome::Failed, {}, Error(common::os_error(err)).context(fmt::format("opening {}", file.string()))};
  }
  Fd guard(fd);
  auto h = hash_fd(fd);
  if (!h) return {Outcome::Failed, {}, std::move(h.error())};
  return {Outcome::Hashed, std::move(*h), {}};
}

}  // namespace

Result<std::string> hash_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(Error(common::os_error(errno)).context(fmt::format("opening {}", path.string())));
  Fd guard(fd);
  return hash_fd(fd);
}

Result<VerifyReport> verify_install(const fs::path& install_root, const manifest::Manifest& m,
                                    manifest::Platform platform) {
  struct Entry {
    const std::string* blob_hash;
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
  auto work = [&] {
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
  };
  size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), entries.size());
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }  // joins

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
      if (!exists_no_error(file)) return false;
      TRY(std::string h, hash_file(file));
      return h == blob.hash;
    }
  }
  return false;
}

}  // namespace game::verify
