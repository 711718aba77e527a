#include "game/file_index.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/blake3.hpp"
#include "common/fd.hpp"
#include "game/install.hpp"
#include "game/paths.hpp"
#include "logging/logging.hpp"

namespace game::file_index {

namespace {

using common::Error;
using common::Result;
using common::Status;
using manifest::ContentHash;

constexpr logging::Logger log{"brivane_launcher_lib::game::file_index", "game"};

// The layout, all integers little-endian: the magic; the manifest file's identity (its length,
// then its bytes); the version (length, bytes); the number of entries; per entry the 32 bytes
// of the blob hash, the path's length and its bytes; then the BLAKE3 digest of all before it.
constexpr std::string_view kMagic = "BRVFIX01";
constexpr size_t kDigest = 32;

void put_u32(std::vector<char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64(std::vector<char>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_text(std::vector<char>& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads the fields in turn; any read past the end makes every later one fail too.
class Cursor {
 public:
  explicit Cursor(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == in_.size(); }
  std::string_view take(size_t n) {
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    std::string_view out = in_.substr(at_, n);
    at_ += n;
    return out;
  }
  uint64_t u64(size_t width) {
    std::string_view b = take(width);
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i) v |= uint64_t{static_cast<uint8_t>(b[i])} << (8 * i);
    return v;
  }
  std::string_view text() { return take(static_cast<size_t>(u64(4))); }

 private:
  std::string_view in_;
  size_t at_ = 0;
  bool ok_ = true;
};

fs::path index_path(const fs::path& root) { return root / std::string(paths::kFileIndex); }
fs::path manifest_path(const fs::path& root) { return root / std::string(paths::kInstalledManifest); }

// Renamed into place unflushed: an index torn or lost by a crash fails its digest or is
// missing, and is only made again.
Status store(const fs::path& root, const std::vector<char>& bytes) {
  const fs::path target = index_path(root);
  TRY(common::AtomicFile file, common::AtomicFile::create(target, {.sync_folder = false}));
  TRY_STATUS(file.write(std::string_view(bytes.data(), bytes.size())));
  TRY(fs::path temp, file.detach());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    Error e = common::last_os_error().context(fmt::format("renaming {} to {}", temp.string(), target.string()));
    (void)::unlink(temp.c_str());
    return common::fail(std::move(e));
  }
  return {};
}

}  // namespace

std::optional<std::string> manifest_identity(const fs::path& root) {
  struct stat st;
  if (::stat(manifest_path(root).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The files a verification checks: the macOS ones but the config-custom.xml the launcher writes.
static bool checked(const manifest::Destination& d) {
  return d.platform == manifest::Platform::Macos && !paths::is_launcher_config(d.path);
}

std::vector<char> encode(const manifest::Manifest& m, std::string_view identity) {
  std::vector<char> out(kMagic.begin(), kMagic.end());
  put_text(out, identity);
  put_text(out, m.version);
  uint64_t count = 0;
  for (const auto& blob : m.blobs)
    for (const auto& d : blob.destinations) count += checked(d);
  put_u64(out, count);
  for (const auto& blob : m.blobs)
    for (const auto& d : blob.destinations) {
      if (!checked(d)) continue;
      const common::Digest& h = blob.hash.digest();
      out.insert(out.end(), h.begin(), h.end());
      put_text(out, d.path);
    }
  const common::Digest sum = common::blake3(out.data(), out.size());
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

std::optional<FileIndex> FileIndex::decode(std::vector<char> bytes, std::string_view identity) {
  if (bytes.size() < kMagic.size() + kDigest) return std::nullopt;
  const size_t body = bytes.size() - kDigest;
  const common::Digest sum = common::blake3(bytes.data(), body);
  if (std::memcmp(sum.data(), bytes.data() + body, kDigest) != 0) return std::nullopt;

  FileIndex index;
  Cursor in(std::string_view(bytes.data(), body));
  if (in.take(kMagic.size()) != kMagic || in.text() != identity) return std::nullopt;
  index.version_ = std::string(in.text());
  const uint64_t count = in.u64(8);
  // Each entry takes at least its hash and its length: a count beyond that is no index.
  if (!in.ok() || count > body / (kDigest + 4)) return std::nullopt;
  index.entries_.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count && in.ok(); ++i) {
    std::string_view h = in.take(kDigest);
    std::string_view path = in.text();
    if (!in.ok()) break;
    common::Digest d;
    std::memcpy(d.data(), h.data(), kDigest);
    index.entries_.push_back({ContentHash(d), path});
  }
  if (!in.ok() || !in.at_end()) return std::nullopt;
  // The paths point into these very bytes, which a vector keeps in place when it moves.
  index.bytes_ = std::move(bytes);
  return index;
}

Status write(const fs::path& root, const manifest::Manifest& m) {
  auto identity = manifest_identity(root);
  if (!identity) return common::failf("no installed manifest at {}", manifest_path(root).string());
  return store(root, encode(m, *identity));
}

std::optional<FileIndex> read(const fs::path& root) {
  auto identity = manifest_identity(root);
  if (!identity) return std::nullopt;
  auto fd = common::open_regular(index_path(root), /*follow_links=*/false);
  if (!fd) return std::nullopt;
  auto st = fd->stat();
  // An index is smaller than the manifest it was made from.
  struct stat manifest_st;
  if (!st || ::stat(manifest_path(root).c_str(), &manifest_st) != 0 || st->st_size > manifest_st.st_size + 4096)
    return std::nullopt;
  std::vector<char> bytes(static_cast<size_t>(st->st_size));
  auto n = fd->pread_full(bytes.data(), bytes.size(), 0);
  if (!n || *n != bytes.size()) return std::nullopt;
  return FileIndex::decode(std::move(bytes), *identity);
}

Result<std::optional<FileIndex>> load(const fs::path& root) {
  if (auto index = read(root)) return index;
  // The identity is taken before the manifest is read: should the file change meanwhile, the
  // index made from what was read is stale from the start.
  const std::optional<std::string> identity = manifest_identity(root);
  TRY(std::optional<manifest::Manifest> m, install::installed(root));
  if (!m) return std::optional<FileIndex>{};
  std::vector<char> bytes = encode(*m, identity.value_or(""));
  if (identity)
    if (auto s = store(root, bytes); !s)
      log.warn("could not write the installed files' index", {{"error", s.error().chain()}});
  return FileIndex::decode(std::move(bytes), identity.value_or(""));
}

Result<std::optional<std::string>> installed_version(const fs::path& root) {
  if (auto index = read(root)) return std::optional<std::string>(index->version());
  TRY(std::optional<manifest::Manifest> m, install::installed(root));
  if (!m) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(m->version));
}

}  // namespace game::file_index
