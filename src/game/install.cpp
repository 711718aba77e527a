#include "game/install.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <unordered_map>

#include "common/fd.hpp"
#include "common/heap.hpp"
#include "common/text.hpp"
#include "game/assemble_plan.hpp"
#include "game/paths.hpp"
#include "manifest/signature.hpp"
#include "sys/build_config.hpp"

namespace game::install {

using common::Error;
using common::Result;
using common::Status;

std::string_view manifest_pubkey_hex() { return sys::build_config::manifest_pubkey_hex; }

Status verify_manifest_bytes(std::string_view bytes, std::string_view signature_hex) {
  return manifest::verify_signature(manifest_pubkey_hex(), bytes, signature_hex);
}

namespace {

// A regular file read into pages of its own, so that its reader can hand them back as it
// passes them: a large release's text and its records are then never both whole in memory.
Result<common::PageBuffer> read_into_pages(const fs::path& path) {
  TRY(common::Fd fd, common::open_regular(path));
  TRY(struct stat st, fd.stat());
  // Room for the file growing meanwhile too (the mapping costs only the pages written).
  const size_t room = static_cast<size_t>(st.st_size) + (size_t{64} << 20);
  TRY(common::PageBuffer text, common::PageBuffer::reserve(room));
  constexpr size_t kPiece = size_t{1} << 20;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  for (;;) {
    TRY(size_t n, fd.read_full(piece.get(), kPiece));
    if (!text.append(std::string_view(piece.get(), n))) return common::failf("file is larger than {} bytes", room);
    if (n < kPiece) break;
  }
  return text;
}

}  // namespace

bool has_installed(const fs::path& install_root) {
  std::error_code ec;
  auto st = fs::status(install_root / paths::kInstalledManifest, ec);
  return !ec && fs::exists(st);
}

Result<std::optional<Manifest>> installed(const fs::path& install_root) {
  if (!has_installed(install_root)) return std::optional<Manifest>{};
  fs::path path = install_root / paths::kInstalledManifest;
  auto text = read_into_pages(path);
  if (!text) return common::fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  auto m = Manifest::parse(text->view(), [&](size_t passed) { text->give_back_before(passed); });
  if (!m) return common::fail(std::move(m.error()).context("installed manifest JSON parse failed"));
  return std::optional<Manifest>(std::move(*m));
}

std::unordered_set<manifest::ContentHash> required_objects(const Manifest& m, Platform platform) {
  std::unordered_set<manifest::ContentHash> out;
  for (const auto& blob : m.blobs) {
    bool wanted = false;
    for (const auto& d : blob.destinations) wanted = wanted || d.platform == platform;
    if (!wanted) continue;
    if (blob.chunks)
      for (const auto& c : *blob.chunks) out.insert(c);
    if (blob.bundle) out.insert(*blob.bundle);
  }
  return out;
}

namespace {

// One file of the release as the volume sees it, with the first destination that names it.
struct NamedFile {
  const manifest::Blob* blob;
  const manifest::Destination* dest;
};

// The release's files by key (game::assemble_plan::path_key), each key once, in manifest order.
struct ReleaseFiles {
  std::deque<std::string> keys;  // the map's keys point into them: a deque never moves them
  std::unordered_map<std::string_view, NamedFile> by_key;
};

std::unexpected<Error> refuse(std::string_view path, std::string_view why) {
  return common::failf("destination path {:?} refused: {}", std::string(path), why);
}

// The keys of the folders on the way to the file of `key`, nearest to the root first.
template <class Visit>
Status for_each_folder(std::string_view key, Visit visit) {
  for (std::string_view folder : common::text::prefixes(key, '/')) TRY_STATUS(visit(folder));
  return {};
}

// Every destination of the platform checked alone, then indexed by its key; a second name
// for one file must bring the same contents and mode.
Status index_files(const Manifest& m, Platform platform, ReleaseFiles& files) {
  for (const auto& blob : m.blobs) {
    for (const auto& dest : blob.destinations) {
      if (dest.platform != platform) continue;
      TRY_STATUS(paths::check_destination(dest.path));
      std::string& key = files.keys.emplace_back(assemble_plan::path_key(dest.path));
      auto [it, fresh] = files.by_key.try_emplace(key, NamedFile{&blob, &dest});
      if (fresh) continue;
      files.keys.pop_back();
      const NamedFile& first = it->second;
      if (first.blob->hash == blob.hash && first.dest->mode == dest.mode) continue;
      if (first.dest->path == dest.path)
        return refuse(dest.path, "the release names it twice, with other contents or another mode");
      return refuse(dest.path, fmt::format("{:?} names the same file, with other contents or another mode",
                                           first.dest->path.str()));
    }
  }
  return {};
}

// No file of the release stands where another file, or config-custom.xml which the launcher
// writes after every install, needs a folder.
Status check_folders(const ReleaseFiles& files) {
  const std::string config_key = assemble_plan::path_key(paths::kConfigCustom);
  TRY_STATUS(for_each_folder(config_key, [&](std::string_view folder) -> Status {
    auto it = files.by_key.find(folder);
    if (it == files.by_key.end()) return {};
    return refuse(it->second.dest->path, fmt::format("it is a folder of {:?}", paths::kConfigCustom));
  }));
  for (const std::string& key : files.keys) {
    const manifest::Destination& dest = *files.by_key.at(key).dest;
    TRY_STATUS(for_each_folder(key, [&](std::string_view folder) -> Status {
      if (folder == config_key) return refuse(dest.path, fmt::format("{:?} would be a folder", paths::kConfigCustom));
      auto it = files.by_key.find(folder);
      if (it == files.by_key.end()) return {};
      return refuse(it->second.dest->path, fmt::format("it is a file, and a folder of {:?}", dest.path.str()));
    }));
  }
  return {};
}

}  // namespace

Status check_destinations(const Manifest& m, Platform platform) {
  ReleaseFiles files;
  TRY_STATUS(index_files(m, platform, files));
  return check_folders(files);
}

InstallPlan plan_install(const fs::path& install_root, const Manifest& m) {
  auto required = required_objects(m, Platform::Macos);

  // Estimated sizes, first entry wins.
  std::unordered_map<manifest::ContentHash, uint64_t> estimate;
  for (const auto& blob : m.blobs) {
    if (!blob.chunks || blob.chunks->empty()) continue;
    bool mac = false;
    for (const auto& d : blob.destinations) mac = mac || d.platform == Platform::Macos;
    if (!mac) continue;
    const auto& chunks = *blob.chunks;
    uint64_t n = chunks.size(), base = blob.size / n, extra = blob.size % n;
    for (uint64_t i = 0; i < n; ++i) estimate.try_emplace(chunks[i], base + (i < extra ? 1 : 0));
  }
  for (const auto& bundle : m.bundles) estimate.try_emplace(bundle.hash, bundle.size);

  InstallPlan plan;
  for (const auto& hash : required) {
    std::error_code ec;
    auto st = fs::status(paths::cas_object_path(install_root, hash), ec);
    if (!ec && fs::exists(st)) continue;  // present; contents are checked by assembly
    plan.missing.push_back(hash);
    auto it = estimate.find(hash);
    uint64_t add = it == estimate.end() ? 0 : it->second;
    plan.bytes = plan.bytes > UINT64_MAX - add ? UINT64_MAX : plan.bytes + add;
  }
  plan.count = static_cast<uint32_t>(plan.missing.size());
  return plan;
}

Result<DiskSpaceCheck> check_disk_space(const fs::path& path, uint64_t needed) {
  fs::path probe = path;
  while (true) {
    struct stat st;
    if (::stat(probe.c_str(), &st) == 0) break;
    fs::path parent = probe.parent_path();
    if (parent.empty() || parent == probe) return common::failf("no existing ancestor for {}", path.string());
    probe = parent;
  }
  struct statvfs vfs;
  if (::statvfs(probe.c_str(), &vfs) != 0)
    return common::fail(common::last_os_error().context(fmt::format("query free space at {}", probe.string())));
  DiskSpaceCheck out;
  unsigned __int128 avail = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
  out.available = avail > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(avail);
  constexpr uint64_t kMargin = 268435456;
  uint64_t twice = needed > UINT64_MAX / 2 ? UINT64_MAX : needed * 2;
  out.required = twice > UINT64_MAX - kMargin ? UINT64_MAX : twice + kMargin;
  out.ok = out.available >= out.required;
  return out;
}

std::string insufficient_disk_space_message(const DiskSpaceCheck& check) {
  return fmt::format("insufficient-disk-space:{}:{}", check.required, check.available);
}

}  // namespace game::install
