#include "game/archive.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

process::Spec tar_spec(std::vector<std::string> args) {
  return {.program = kTar, .args = std::move(args), .env = sys::environment::for_child({"TAR_OPTIONS"})};
}

bool exists_nofollow(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::unexpected<Error> fs_fail(const std::error_code& ec, std::string context) {
  return common::fail(Error::from(ec).context(std::move(context)));
}

// /usr/bin/tar -xpf archive -C staging; answers its exit and its error output.
common::Result<process::Captured> extract(const fs::path& archive, const fs::path& staging) {
  process::Spec spec = tar_spec({"-xpf", archive.string(), "-C", staging.string()});
  spec.err = process::Stream::Capture;
  spec.capture_cap = kErrorCap;
  auto child = process::spawn(spec);
  if (!child) return common::fail(std::move(child.error()).context(fmt::format("spawn {} to unpack {}", kTar, archive.string())));
  auto done = process::collect(*child, spec.capture_cap);
  if (!done)
    return common::fail(std::move(done.error()).context(fmt::format("waiting for {} to unpack {}", kTar, archive.string())));
  return done;
}

// Looks at everything tar wrote, without following links.
Status check_staging(const fs::path& archive, const fs::path& staging) {
  std::error_code ec;
  fs::path real_staging = fs::canonical(staging, ec);
  if (ec) return fs_fail(ec, fmt::format("resolving {}", staging.string()));
  auto refuse = [&](const fs::path& entry, std::string_view why) {
    return common::failf("unpack {} refused: {} {}", archive.string(), entry.lexically_relative(staging).string(), why);
  };
  for (const auto& top : fs::directory_iterator(staging, ec)) {
    std::string name = top.path().filename().string();
    if (name == paths::kCasDir || name == paths::kInstalledManifest)
      return refuse(top.path(), "is a name the launcher keeps for itself");
  }
  if (ec) return fs_fail(ec, fmt::format("listing {}", staging.string()));
  fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec), end;
  if (ec) return fs_fail(ec, fmt::format("listing {}", staging.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    auto st = fs::symlink_status(p, ec);
    if (ec) return fs_fail(ec, fmt::format("inspecting {}", p.string()));
    switch (st.type()) {
      case fs::file_type::regular:
      case fs::file_type::directory:
        break;
      case fs::file_type::symlink: {
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return fs_fail(ec, fmt::format("reading link {}", p.string()));
        if (target.is_absolute()) return refuse(p, fmt::format("is a link to the absolute path {}", target.string()));
        // Resolve through the real file system, links included, so a chain cannot step out.
        fs::path resolved = fs::weakly_canonical(p, ec);
        if (ec || !paths::is_within(resolved, real_staging))
          return refuse(p, fmt::format("is a link that leads out of the archive ({})", target.string()));
        break;
      }
      default:
        return refuse(p, "is a device, fifo or socket");
    }
  }
  if (ec) return fs_fail(ec, fmt::format("listing {}", staging.string()));
  return {};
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
      if (st.type() == fs::file_type::directory)
        fs::remove_all(target, ec);
      else
        fs::remove(target, ec);
      if (ec) return fs_fail(ec, fmt::format("replace {}", target.string()));
    }
    if (::rename(entry.c_str(), target.c_str()) != 0)
      return common::fail(Error(common::os_error(errno))
                              .context(fmt::format("publish {} \u2192 {}", entry.string(), target.string())));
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

Status unpack(const fs::path& archive) {
  fs::path parent = archive.parent_path();
  if (parent.empty()) return common::failf("archive {} has no parent directory", archive.string());
  fs::path staging = parent / fmt::format(".{}.brivane-untar", archive.filename().string());
  std::error_code ec;

  if (exists_nofollow(staging)) {
    fs::remove_all(staging, ec);  // never follows links
    if (ec) return fs_fail(ec, fmt::format("clear stale staging {}", staging.string()));
  }
  fs::create_directories(staging, ec);
  if (ec) return common::fail(Error::from(ec));

  TRY(process::Captured run, extract(archive, staging));
  if (!run.exit.success())
    return common::failf("unpack {} failed: {} exited {}: {}", archive.string(), kTar, run.exit.describe(),
                         common::text::trim_ascii(run.err));

  if (auto ok = check_staging(archive, staging); !ok) {
    fs::remove_all(staging, ec);
    return ok;
  }
  TRY_STATUS(publish(staging, parent));
  fs::remove_all(staging, ec);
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
