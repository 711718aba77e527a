#include "game/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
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

// /usr/bin/tar -xpf - -C staging reading the opened archive, keeping no owner from it; answers
// its exit and its error output.
common::Result<process::Captured> extract(const fs::path& archive, const common::Fd& fd, const fs::path& staging) {
  if (::lseek(fd.get(), 0, SEEK_SET) != 0)
    return common::fail(common::last_os_error().context(fmt::format("rewinding {}", archive.string())));
  process::Spec spec = tar_spec({"--no-same-owner", "-xpf", "-", "-C", staging.string()});
  spec.in_fd = fd.get();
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

// The "/"-separated pieces of a name or a link's text, without empty and "." pieces.
std::vector<std::string> pieces_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : common::text::split(text, '/', common::text::Empty::Skip))
    if (piece != ".") out.emplace_back(piece);
  return out;
}

std::string joined(std::span<const std::string> pieces) {
  std::string out;
  for (const auto& p : pieces) out += (out.empty() ? "" : "/") + p;
  return out;
}

// One entry of the archive as tar will create it, named below the staging folder.
struct Entry {
  enum class Kind { Folder, File, Link };
  Kind kind;
  std::string target;  // a link's text
};
// Every entry of an archive by its name ("/"-joined pieces), the folders its names imply
// included; tar creates exactly these.
using Listing = std::map<std::string, Entry>;

struct ReadCloser {
  void operator()(::archive* a) const { archive_read_free(a); }
};

std::string reader_text(::archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Judges one entry against those listed before it and adds it: a name free of ".." and not
// absolute, below folders only, at none of the launcher's names (as published), named once
// (folders aside), no set-id mode, no device or fifo, a hard link only to an earlier file, a
// link only to a relative path. Answers the entry's name and why it is refused.
std::optional<std::string> add_entry(Listing& listing, archive_entry* e, const std::string& published_rel) {
  const char* raw = archive_entry_pathname(e);
  std::string_view name = raw ? raw : "";
  auto pieces = pieces_of(name);
  if (name.starts_with('/')) return fmt::format("{} is an absolute name", name);
  if (std::ranges::find(pieces, "..") != pieces.end()) return fmt::format("{} is a name that climbs out", name);
  std::string rel = joined(pieces);
  auto refuse = [&](std::string_view why) { return fmt::format("{} {}", rel.empty() ? "." : rel, why); };
  mode_t type = archive_entry_filetype(e);
  const char* hardlink = archive_entry_hardlink(e);
  if (rel.empty()) return type == AE_IFDIR && !hardlink ? std::nullopt : std::optional(refuse("is not a folder"));
  std::string at_root = published_rel.empty() ? rel : published_rel + "/" + rel;
  if (paths::is_launcher_name(at_root)) return refuse("is a name the launcher keeps for itself");

  Entry entry{Entry::Kind::File, {}};
  if (hardlink) {
    auto it = listing.find(joined(pieces_of(hardlink)));
    if (it == listing.end() || it->second.kind != Entry::Kind::File)
      return refuse(fmt::format("is a hard link to {}, which is no earlier file of the archive", hardlink));
  } else if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    entry = {Entry::Kind::Link, target ? target : ""};
    if (entry.target.empty()) return refuse("is a link without a target");
    if (entry.target.starts_with('/')) return refuse(fmt::format("is a link to the absolute path {}", entry.target));
  } else if (type == AE_IFDIR) {
    entry.kind = Entry::Kind::Folder;
  } else if (type != AE_IFREG) {
    return refuse("is a device, fifo or socket");
  }
  if (entry.kind != Entry::Kind::Link && (archive_entry_perm(e) & (S_ISUID | S_ISGID)))
    return refuse(fmt::format("has a set-id mode ({:04o})", archive_entry_perm(e) & 07777));

  for (size_t n = 1; n < pieces.size(); ++n) {
    std::string folder = joined(std::span(pieces).first(n));
    auto [it, fresh] = listing.try_emplace(folder, Entry{Entry::Kind::Folder, {}});
    if (!fresh && it->second.kind != Entry::Kind::Folder)
      return refuse(fmt::format("lies below {}, which the archive holds as no folder", folder));
  }
  auto [it, fresh] = listing.try_emplace(rel, entry);
  if (!fresh && (it->second.kind != Entry::Kind::Folder || entry.kind != Entry::Kind::Folder))
    return refuse("names a place an earlier entry of the archive holds");
  return std::nullopt;
}

// When the reader cannot list an archive, tar's own listing (which creates nothing) says why
// in the words an unpacking tar would use; one tar reads but the reader does not is refused.
std::unexpected<Error> unreadable(const fs::path& archive, const common::Fd& fd, const std::string& why) {
  process::Spec spec = tar_spec({"-tf", "-"});
  spec.in_fd = fd.get();
  spec.err = process::Stream::Capture;
  spec.capture_cap = kErrorCap;
  if (::lseek(fd.get(), 0, SEEK_SET) == 0) {
    if (auto run = process::run(spec); run && !run->exit.success())
      return common::failf("unpack {} failed: {} exited {}: {}", archive.string(), kTar, run->exit.describe(),
                           common::text::trim_ascii(run->err));
  }
  return common::failf("unpack {} refused: its entries cannot be listed: {}", archive.string(), why);
}

// Every entry of the archive read from `fd`, each judged by `add_entry` before it is kept.
common::Result<Listing> list_entries(const fs::path& archive, const common::Fd& fd, const std::string& published_rel) {
  std::unique_ptr<::archive, ReadCloser> in(archive_read_new());
  if (!in) return common::fail("the archive reader could not start");
  archive_read_support_format_tar(in.get());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0 || archive_read_open_fd(in.get(), fd.get(), 1 << 16) != ARCHIVE_OK)
    return unreadable(archive, fd, reader_text(in.get()));
  Listing listing;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) return listing;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return unreadable(archive, fd, reader_text(in.get()));
    if (auto why = add_entry(listing, e, published_rel))
      return common::failf("unpack {} refused: {}", archive.string(), *why);
  }
}

// Where the links of an archive lead once it is published: its own entries stand at their
// names below the archive's folder (each top-level name replaces what is there), everything
// else is as the disk holds it now. Places are pieces below the real install root.
class Landings {
 public:
  Landings(const Listing& listing, fs::path root_real, std::vector<std::string> folder)
      : listing_(listing), root_real_(std::move(root_real)), folder_(std::move(folder)) {
    for (const auto& [name, entry] : listing_) tops_.insert(name.substr(0, name.find('/')));
  }

  // Why the link at `name` (relative) is refused: following it, with every link it meets (the
  // archive's and those on disk), leaves the root, passes through or lands on one of the
  // launcher's places, or loops. Past a piece that does not exist yet, what follows is
  // judged on its text: it may not climb, nor hold a piece that could form a launcher's place
  // below whatever that piece becomes.
  std::optional<std::string> refusal(const std::string& name, const std::string& target) const {
    std::vector<std::string> at = folder_;
    auto link_pieces = pieces_of(name);
    at.insert(at.end(), link_pieces.begin(), link_pieces.end() - 1);
    std::deque<std::string> todo;
    std::ranges::copy(pieces_of(target), std::back_inserter(todo));
    int follows = 0;
    bool unknown = false;
    while (!todo.empty()) {
      std::string piece = std::move(todo.front());
      todo.pop_front();
      if (piece == "..") {
        if (at.empty() || unknown) return fmt::format("is a link that leads out of the install root ({})", target);
        at.pop_back();
        continue;
      }
      at.push_back(std::move(piece));
      if (paths::is_launcher_name(joined(at)) || (unknown && paths::is_launcher_piece(at.back())))
        return fmt::format("is a link into a place the launcher keeps for itself ({})", target);
      if (unknown) continue;
      auto [kind, next] = look(at);
      if (kind == Entry::Kind::Link) {
        if (++follows > kMaxFollows) return fmt::format("is a link in a loop or a chain too long ({})", target);
        if (next.empty() || next.starts_with('/'))
          return fmt::format("is a link through {}, a link to an absolute path ({})", joined(at), target);
        at.pop_back();
        auto more = pieces_of(next);
        todo.insert(todo.begin(), more.begin(), more.end());
      } else if (kind != Entry::Kind::Folder) {
        unknown = true;  // a file or nothing: something else may stand there later
      }
    }
    return std::nullopt;
  }

 private:
  // The kernel's own bound on the links one path may pass through.
  static constexpr int kMaxFollows = 40;
  // What stands at `at` once the archive is published: a folder, a link (with its text), or
  // File for a file, anything else, or nothing.
  std::pair<Entry::Kind, std::string> look(const std::vector<std::string>& at) const {
    if (at.size() > folder_.size() && std::equal(folder_.begin(), folder_.end(), at.begin()) &&
        tops_.contains(at[folder_.size()])) {
      auto it = listing_.find(joined(std::span(at).subspan(folder_.size())));
      if (it == listing_.end()) return {Entry::Kind::File, {}};
      return {it->second.kind, it->second.target};
    }
    fs::path on_disk = root_real_ / joined(at);
    struct stat st;
    if (::lstat(on_disk.c_str(), &st) != 0) return {Entry::Kind::File, {}};
    if (S_ISDIR(st.st_mode)) return {Entry::Kind::Folder, {}};
    if (!S_ISLNK(st.st_mode)) return {Entry::Kind::File, {}};
    std::error_code ec;
    fs::path text = fs::read_symlink(on_disk, ec);
    return {Entry::Kind::Link, ec ? std::string() : text.string()};
  }

  const Listing& listing_;
  fs::path root_real_;
  std::vector<std::string> folder_;
  std::set<std::string> tops_;
};

Status judge_links(const fs::path& archive, const Listing& listing, const Landings& landings) {
  for (const auto& [name, entry] : listing) {
    if (entry.kind != Entry::Kind::Link) continue;
    if (auto why = landings.refusal(name, entry.target))
      return common::failf("unpack {} refused: {} {}", archive.string(), name, *why);
  }
  return {};
}

// What tar wrote must be what was judged: every entry listed with its kind (a link with its
// text), and no file with more names than the staging folder holds (a hard link to something
// outside it). Links are never followed.
Status matches_listing(const fs::path& archive, const fs::path& staging, const Listing& listing) {
  auto refuse = [&](const std::string& rel) {
    return common::failf("unpack {} refused: tar wrote {}, which differs from the archive's listing", archive.string(),
                         rel);
  };
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, std::string>> names;  // file -> names seen, one of them
  std::vector<std::pair<fs::path, std::string>> folders{{staging, ""}};
  while (!folders.empty()) {
    auto [dir, dir_rel] = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::string rel = dir_rel.empty() ? p.filename().string() : dir_rel + "/" + p.filename().string();
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0)
        return common::fail(common::last_os_error().context(fmt::format("inspecting {}", p.string())));
      auto listed = listing.find(rel);
      if (listed == listing.end()) return refuse(rel);
      const Entry& entry = listed->second;
      if (S_ISDIR(st.st_mode) && entry.kind == Entry::Kind::Folder) {
        folders.emplace_back(p, rel);
      } else if (S_ISLNK(st.st_mode) && entry.kind == Entry::Kind::Link) {
        fs::path text = fs::read_symlink(p, ec);
        if (ec) return fs_fail(ec, fmt::format("reading link {}", p.string()));
        if (text.string() != entry.target) return refuse(rel);
      } else if (S_ISREG(st.st_mode) && entry.kind == Entry::Kind::File) {
        if (st.st_nlink > 1) ++names.try_emplace({st.st_dev, st.st_ino}, 0, rel).first->second.first;
      } else {
        return refuse(rel);
      }
    }
    if (ec) return fs_fail(ec, fmt::format("listing {}", dir.string()));
  }
  for (const auto& [file, seen] : names) {
    struct stat st;
    fs::path p = staging / seen.second;
    if (::lstat(p.c_str(), &st) != 0 || st.st_nlink != seen.first) return refuse(seen.second);
  }
  return {};
}

// The archive's real folder, below the real install root: the place its entries are published.
struct Place {
  fs::path root_real;
  std::string rel;  // the folder below the real root, "" for the root itself
};

common::Result<Place> published_place(const fs::path& install_root, const fs::path& parent) {
  std::error_code ec;
  fs::path root_real = fs::canonical(install_root, ec);
  if (ec) return fs_fail(ec, fmt::format("resolving install root {}", install_root.string()));
  fs::path parent_real = fs::canonical(parent, ec);
  if (ec) return fs_fail(ec, fmt::format("resolving {}", parent.string()));
  if (!paths::is_within(parent_real, root_real))
    return common::failf("unpack refused: {} is not inside the install root", parent.string());
  std::string rel = parent_real == root_real ? std::string()
                                             : parent_real.lexically_relative(root_real).generic_string();
  return Place{std::move(root_real), std::move(rel)};
}

// The archive itself, opened once: the listing and tar read this very file, whatever takes its
// name meanwhile. Without following a link, and without waiting on a fifo.
common::Result<common::Fd> open_archive(const fs::path& archive) {
  auto fd = common::Fd::open(archive, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return common::fail(std::move(fd.error()).context(fmt::format("opening {}", archive.string())));
  TRY(struct stat st, fd->stat());
  if (!S_ISREG(st.st_mode)) return common::failf("unpack {} refused: it is not a regular file", archive.string());
  return fd;
}

// The clean staging folder (a stale one from an interrupted run is cleared first).
Status fresh_staging(const fs::path& staging) {
  if (common::exists_nofollow(staging)) {
    if (auto removed = remove_unpacked(staging); !removed)
      return common::fail(std::move(removed.error()).context(fmt::format("clear stale staging {}", staging.string())));
  }
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return common::fail(Error::from(ec));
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

// tar into the staging folder, then the staged tree checked against the listing, its modes
// settled and its top-level entries published.
Status unpack_into(const fs::path& archive, const common::Fd& fd, const fs::path& staging, const Listing& listing) {
  TRY(process::Captured run, extract(archive, fd, staging));
  if (!run.exit.success())
    return common::failf("unpack {} failed: {} exited {}: {}", archive.string(), kTar, run.exit.describe(),
                         common::text::trim_ascii(run.err));
  settle_modes(staging, /*mask_files=*/false);
  TRY_STATUS(matches_listing(archive, staging, listing));
  settle_modes(staging, /*mask_files=*/true);
  return publish(staging, archive.parent_path());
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
  TRY(Place place, published_place(install_root, parent));

  // Everything is judged before anything is created.
  TRY(common::Fd fd, open_archive(archive));
  TRY(Listing listing, list_entries(archive, fd, place.rel));
  TRY_STATUS(judge_links(archive, listing, Landings(listing, place.root_real, pieces_of(place.rel))));

  TRY_STATUS(fresh_staging(staging));
  auto done = unpack_into(archive, fd, staging, listing);
  (void)remove_unpacked(staging);
  return done;
}

std::set<std::string> top_names(const fs::path& archive) {
  std::set<std::string> names;
  process::Spec spec = tar_spec({"-tf", archive.string()});
  spec.out = process::Stream::Capture;
  spec.capture_cap = kListingCap;
  auto run = process::run(spec);
  if (!run || !run->exit.success()) return names;
  for (std::string_view line : common::text::lines(run->out, common::text::Cr::Keep)) {
    while (line.starts_with("./")) line.remove_prefix(2);
    if (line.empty() || line.front() == '/') continue;
    std::string_view top = line.substr(0, line.find('/'));
    if (top.empty() || top == "." || top == "..") continue;
    names.emplace(top);
  }
  return names;
}

}  // namespace game::archive
