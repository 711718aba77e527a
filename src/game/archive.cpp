#include "game/archive.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "game/paths.hpp"
#include "sys/environment.hpp"

namespace game::archive {

using common::Error;
using common::Status;
namespace process = common::process;

namespace {

constexpr const char* kTar = "/usr/bin/tar";
// Error output kept of an unpacking tar; a listing's output is kept whole up to this.
constexpr size_t kErrorCap = 64 << 10;
constexpr size_t kListingCap = 64 << 20;
// The most an unpacked entry keeps of its mode: no special bits, no group or world write.
constexpr mode_t kModeMask = 0755;

process::Spec tar_spec(std::vector<std::string> args) {
  return {.program = kTar, .args = std::move(args), .env = sys::environment::for_child({"TAR_OPTIONS"})};
}

std::unexpected<Error> fs_fail(const std::error_code& ec, std::string context) {
  return common::fail(Error::from(ec).context(std::move(context)));
}

// /usr/bin/tar -xpf archive -C staging, keeping no owner from the archive; answers its exit and
// its error output.
common::Result<process::Captured> extract(const fs::path& archive, const fs::path& staging) {
  process::Spec spec = tar_spec({"--no-same-owner", "-xpf", archive.string(), "-C", staging.string()});
  spec.err = process::Stream::Capture;
  spec.capture_cap = kErrorCap;
  auto child = process::spawn(spec);
  if (!child)
    return common::fail(std::move(child.error()).context(fmt::format("spawn {} to unpack {}", kTar, archive.string())));
  auto done = process::collect(*child, spec.capture_cap);
  if (!done)
    return common::fail(
        std::move(done.error()).context(fmt::format("waiting for {} to unpack {}", kTar, archive.string())));
  return done;
}

// Every folder below `top` (itself included) gets its owner's read, write and search bits
// before it is listed, so a folder of mode 000 can always be looked into and emptied. With
// `mask_files`, every other entry that is not a link keeps at most 0o755 (no setuid, setgid or
// sticky bit, no group or world write) and folders likewise, plus the owner's bits. Links are
// never followed.
void settle_modes(const fs::path& top, bool mask_files) {
  std::vector<fs::path> folders{top};
  while (!folders.empty()) {
    fs::path dir = std::move(folders.back());
    folders.pop_back();
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    mode_t mode = st.st_mode & 07777;
    (void)::chmod(dir.c_str(), (mask_files ? (mode & kModeMask) : mode) | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat est;
      if (::lstat(it->path().c_str(), &est) != 0) continue;
      if (S_ISDIR(est.st_mode)) {
        folders.push_back(it->path());
      } else if (mask_files && !S_ISLNK(est.st_mode)) {
        (void)::chmod(it->path().c_str(), est.st_mode & kModeMask);
      }
    }
  }
}

// Removes a folder with everything below it, even where tar left folders without write bits.
Status remove_unpacked(const fs::path& dir) { return common::remove_tree(dir, {.open_folders = true}); }

// Where a link lands, judged on its text alone from the folder `from` (pieces below the real
// install root): "../" pieces first climb from there, then the other pieces go down. None when
// it is absolute, climbs above the root, or climbs again after going down (a piece walked down
// could itself be a link, so "a/.." need not lead back).
std::optional<std::string> link_landing(std::vector<std::string> from, const fs::path& target) {
  if (target.is_absolute() || target.empty()) return std::nullopt;
  bool descended = false;
  for (const auto& piece : target) {
    std::string p = piece.string();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (descended || from.empty()) return std::nullopt;
      from.pop_back();
    } else {
      descended = true;
      from.push_back(std::move(p));
    }
  }
  std::string rel;
  for (const auto& p : from) rel += (rel.empty() ? "" : "/") + p;
  return rel;
}

std::vector<std::string> pieces_of(const fs::path& rel) {
  std::vector<std::string> out;
  for (const auto& p : rel)
    if (!p.empty() && p != ".") out.push_back(p.string());
  return out;
}

// Looks at everything tar wrote, without following links, as it will stand once published into
// `published` (the archive's real folder, `published_rel` below the real install root): links
// must land inside the root and outside the launcher's own places, nothing may take one of the
// launcher's names, and only files, folders and links are accepted.
Status check_staging(const fs::path& archive, const fs::path& staging, const std::string& published_rel) {
  auto refuse = [&](const std::string& entry, std::string_view why) {
    return common::failf("unpack {} refused: {} {}", archive.string(), entry, why);
  };
  std::vector<std::pair<fs::path, std::string>> folders{{staging, ""}};  // staging folder, rel below it
  while (!folders.empty()) {
    auto [dir, dir_rel] = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::string rel = dir_rel.empty() ? p.filename().string() : dir_rel + "/" + p.filename().string();
      std::string at_root = published_rel.empty() ? rel : published_rel + "/" + rel;
      if (paths::is_launcher_name(at_root)) return refuse(rel, "is a name the launcher keeps for itself");
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0)
        return common::fail(common::last_os_error().context(fmt::format("inspecting {}", p.string())));
      if (S_ISDIR(st.st_mode)) {
        folders.emplace_back(p, rel);
      } else if (S_ISLNK(st.st_mode)) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return fs_fail(ec, fmt::format("reading link {}", p.string()));
        if (target.is_absolute()) return refuse(rel, fmt::format("is a link to the absolute path {}", target.string()));
        auto from = pieces_of(fs::path(at_root).parent_path());
        auto landing = link_landing(std::move(from), target);
        if (!landing)
          return refuse(rel, fmt::format("is a link that leads out of the install root ({})", target.string()));
        if (paths::is_launcher_name(*landing))
          return refuse(rel, fmt::format("is a link into a place the launcher keeps for itself ({})", target.string()));
      } else if (!S_ISREG(st.st_mode)) {
        return refuse(rel, "is a device, fifo or socket");
      }
    }
    if (ec) return fs_fail(ec, fmt::format("listing {}", dir.string()));
  }
  return {};
}

// The archive's real folder, below the real install root: the place its entries are published.
common::Result<std::string> published_place(const fs::path& install_root, const fs::path& parent) {
  std::error_code ec;
  fs::path root_real = fs::canonical(install_root, ec);
  if (ec) return fs_fail(ec, fmt::format("resolving install root {}", install_root.string()));
  fs::path parent_real = fs::canonical(parent, ec);
  if (ec) return fs_fail(ec, fmt::format("resolving {}", parent.string()));
  if (!paths::is_within(parent_real, root_real))
    return common::failf("unpack refused: {} is not inside the install root", parent.string());
  return parent_real == root_real ? std::string() : parent_real.lexically_relative(root_real).generic_string();
}

// Moves every top-level entry of the staging folder next to the archive, replacing what is there.
Status publish(const fs::path& staging, const fs::path& parent) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return common::fail(Error::from(ec));
  for (const auto& entry : entries) {
    fs::path target = parent / entry.filename();
    auto st = fs::symlink_status(target, ec);
    if (!ec && fs::exists(st)) {
      if (st.type() == fs::file_type::directory) {
        if (auto removed = remove_unpacked(target); !removed)
          return common::fail(std::move(removed.error()).context(fmt::format("replace {}", target.string())));
      } else if (fs::remove(target, ec); ec) {
        return fs_fail(ec, fmt::format("replace {}", target.string()));
      }
    }
    if (::rename(entry.c_str(), target.c_str()) != 0)
      return common::fail(
          common::last_os_error().context(fmt::format("publish {} \u2192 {}", entry.string(), target.string())));
  }
  return {};
}

}  // namespace

bool is_archive(std::string_view path) { return path.size() > 4 && path.ends_with(".tar"); }

fs::path without_tar(const fs::path& archive) {
  std::string s = archive.native();
  s.resize(s.size() - 4);
  return s;
}

Status unpack(const fs::path& install_root, const fs::path& archive) {
  fs::path parent = archive.parent_path();
  if (parent.empty()) return common::failf("archive {} has no parent directory", archive.string());
  fs::path staging = parent / fmt::format(".{}{}", archive.filename().string(), paths::kStagingSuffix);
  TRY(std::string published_rel, published_place(install_root, parent));
  std::error_code ec;

  if (common::exists_nofollow(staging)) {
    if (auto removed = remove_unpacked(staging); !removed)
      return common::fail(std::move(removed.error()).context(fmt::format("clear stale staging {}", staging.string())));
  }
  fs::create_directories(staging, ec);
  if (ec) return common::fail(Error::from(ec));

  TRY(process::Captured run, extract(archive, staging));
  if (!run.exit.success())
    return common::failf("unpack {} failed: {} exited {}: {}", archive.string(), kTar, run.exit.describe(),
                         common::text::trim_ascii(run.err));

  settle_modes(staging, /*mask_files=*/true);
  if (auto ok = check_staging(archive, staging, published_rel); !ok) {
    (void)remove_unpacked(staging);
    return ok;
  }
  TRY_STATUS(publish(staging, parent));
  (void)remove_unpacked(staging);
  return {};
}

std::set<std::string> top_names(const fs::path& archive) {
  std::set<std::string> names;
  process::Spec spec = tar_spec({"-tf", archive.string()});
  spec.out = process::Stream::Capture;
  spec.capture_cap = kListingCap;
  auto run = process::run(spec);
  if (!run || !run->exit.success()) return names;
  std::string_view listing = run->out;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string_view line = listing.substr(pos, (nl == std::string_view::npos ? listing.size() : nl) - pos);
    pos = nl == std::string_view::npos ? listing.size() : nl + 1;
    while (line.starts_with("./")) line.remove_prefix(2);
    if (line.empty() || line.front() == '/') continue;
    std::string_view top = line.substr(0, line.find('/'));
    if (top.empty() || top == "." || top == "..") continue;
    names.emplace(top);
  }
  return names;
}

}  // namespace game::archive
