/*
 * Sweeps the store by collecting the hashes either platform needs, then walking the shard folders
 * and removing files outside that set. File types are read without following links, so a link is
 * skipped at either level. An error ends the sweep, and files already deleted stay deleted.
 */
#include "game/gc.hpp"

#include "game/install.hpp"
#include "game/paths.hpp"

namespace game::gc {

namespace fs = std::filesystem;
using common::Error;
using common::Result;

namespace {

std::unexpected<Error> sys(const std::error_code& ec) { return common::fail(Error::from(ec)); }

}  // namespace

Result<uint64_t> collect(const fs::path& install_root, const manifest::Manifest& m) {
  auto keep = install::required_objects(m, manifest::Platform::Windows);
  keep.merge(install::required_objects(m, manifest::Platform::Macos));

  fs::path cas = install_root / paths::kCasDir;
  std::error_code ec;
  auto cas_st = fs::symlink_status(cas, ec);
  // Nothing to clean; a "_cas" that is a link is never followed.
  if (ec || cas_st.type() != fs::file_type::directory) return uint64_t{0};

  uint64_t deleted = 0;
  fs::directory_iterator shards(cas, ec), end;
  if (ec) return sys(ec);
  for (; shards != end; shards.increment(ec)) {
    if (ec) return sys(ec);
    auto st = shards->symlink_status(ec);
    if (ec) return sys(ec);
    if (st.type() != fs::file_type::directory) continue;

    fs::directory_iterator files(shards->path(), ec);
    if (ec) return sys(ec);
    for (; files != end; files.increment(ec)) {
      if (ec) return sys(ec);
      auto fst = files->symlink_status(ec);
      if (ec) return sys(ec);
      if (fst.type() != fs::file_type::regular) continue;
      std::string name = files->path().filename().string();
      if (name.ends_with(".tmp")) continue;
      // Store names lack the "b3:" prefix, so it is put back for parsing; a name that still does
      // not parse is deleted like an unneeded object.
      if (auto hash = manifest::ContentHash::parse("b3:" + name); hash && keep.contains(*hash)) continue;
      fs::remove(files->path(), ec);
      if (ec) return common::fail(Error::from(ec).context(fmt::format("rm {}", files->path().string())));
      ++deleted;
    }
    // A failed increment can leave the iterator equal to end, which exits the loop before its own
    // check of ec.
    if (ec) return sys(ec);
  }
  if (ec) return sys(ec);
  return deleted;
}

}  // namespace game::gc
