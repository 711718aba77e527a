/*
 * Unpacks a gzip-compressed tar into a destination folder, entry by entry, and answers the name of
 * the single top folder it found. Each entry's name, size, type and link target are checked as
 * text before libarchive writes it, and the first refusal ends the whole unpacking. The name
 * helpers treat "./app/x" and "app/x" alike, so the checks and the path written agree. What was
 * already written stays in the destination when a later entry fails.
 */
#include "updater/unpack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/text.hpp"

namespace updater {

namespace fs = std::filesystem;

namespace {

// The parts of a "/"-separated name; repeated and trailing "/" give no empty parts.
std::vector<std::string_view> parts_of(std::string_view name) {
  auto parts = common::text::split(name, '/', common::text::Empty::Skip);
  return {parts.begin(), parts.end()};
}

// A leading "./" (as tar writes "./dir/file") is dropped; the archive's root itself is "".
std::string_view without_dot_prefix(std::string_view name) {
  // Extra slashes go as well, so ".//app" becomes "app" and not the absolute "/app".
  while (name.starts_with("./")) {
    name.remove_prefix(2);
    while (name.starts_with("/")) name.remove_prefix(1);
  }
  if (name == ".") return {};
  return name;
}

// Only the execute bits of a file's mode count: 0700 becomes 0755, 0600 becomes 0644, and
// set-user-ID in 04711 is dropped.
mode_t masked_mode(mode_t type, mode_t perm) {
  if (type == AE_IFDIR) return 0755;
  return (perm & 0111) ? 0755 : 0644;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

}  // namespace

std::optional<std::string> refuse_entry_name(std::string_view name) {
  if (name.empty()) return "empty name";
  if (name.find('\0') != std::string_view::npos) return "name holds a NUL byte";
  if (name.front() == '/') return "absolute name";
  // The leading "./" is removed first, so "./app/x" and the root "." pass while "app/./x" and
  // "app/../x" are refused.
  for (auto part : parts_of(without_dot_prefix(name)))
    if (part == "." || part == "..") return "name with a \".\" or \"..\" part";
  return std::nullopt;
}

// A relative target is resolved from the link's own folder, so the number of ".." parts allowed
// depends on how deep the entry lies.
std::optional<std::string> refuse_symlink_target(std::string_view entry_name, std::string_view target) {
  if (target.empty()) return "link without a target";
  if (target.find('\0') != std::string_view::npos) return "link target holds a NUL byte";
  if (target.front() == '/') return "link to an absolute path";
  // For "app/bin/tool" the depth is 3, so one ".." is allowed: "../lib/x" passes and "../../x" is
  // refused. For "app/tool" none is. The depth < 2 test below also keeps the unsigned depth - 2
  // from wrapping.
  size_t depth = parts_of(without_dot_prefix(entry_name)).size();
  size_t up = 0;
  bool past_start = false;
  for (auto part : parts_of(target)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." after a name would step back out of whatever that name leads to (perhaps another
      // link), which a check on the text alone cannot follow.
      if (past_start) return "link target with \"..\" after a name";
      ++up;
    } else {
      past_start = true;
    }
  }
  // The link's own folder is `depth - 2` levels inside the application folder.
  if (depth < 2 || up > depth - 2) return "link leads outside the application folder";
  return std::nullopt;
}

common::Result<std::string> unpack_archive(const common::Fd& fd, const fs::path& dest, UnpackLimits limits) {
  // Reading starts at the descriptor's current offset, which earlier use may have moved.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return common::fail(common::Error::from({errno, std::generic_category()}));
  std::unique_ptr<archive, ReadCloser> in(archive_read_new());
  std::unique_ptr<archive, WriteCloser> out(archive_write_disk_new());
  if (!in || !out) return common::fail("the archive reader could not start");
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // No owners, no ACLs, no extended attributes, no file flags: only contents, masked modes
  // and times. No writing through links, no "..".
  const int flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                    ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  archive_write_disk_set_options(out.get(), flags);
  if (archive_read_open_fd(in.get(), fd.get(), 1 << 16) != ARCHIVE_OK)
    return common::failf("reading the archive: {}", archive_text(in.get()));

  uint64_t total = 0, entries = 0;
  std::string top;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return common::failf("reading the archive: {}", archive_text(in.get()));
    const char* raw_name = archive_entry_pathname(e);
    // A copy, because the entry's own path is replaced below; rel and parts point into this
    // string, and error texts keep the archive's name for the entry.
    std::string name = raw_name ? raw_name : "";
    auto refuse = [&](std::string_view why) { return common::failf("archive entry {:?} refused: {}", name, why); };
    // Counted before the root entry is skipped, so "./" uses up one of the allowed entries.
    if (++entries > limits.max_entries)
      return common::failf("the archive holds more than {} entries", limits.max_entries);
    if (auto why = refuse_entry_name(name)) return refuse(*why);
    std::string_view rel = without_dot_prefix(name);
    auto parts = parts_of(rel);
    if (parts.empty()) continue;  // the archive's root folder itself
    if (archive_entry_size_is_set(e)) {
      // Adds the size the header declares, with a negative one as 0, so an entry that would pass
      // the limit is refused before its data is written.
      total += static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
      if (total > limits.max_bytes) return common::failf("the archive unpacks to more than {} bytes", limits.max_bytes);
    }

    mode_t type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    // The first entry inside the root sets the folder: after "./app/bin/tool", top is "app" and
    // "other/readme" is refused.
    if (top.empty()) top = std::string(parts.front());
    if (parts.front() != top) return refuse("every entry must lie inside one application folder");
    if (parts.size() == 1 && (hardlink || type != AE_IFDIR)) return refuse("the application folder must be a folder");
    // Tested before the type, since a tar hard link is marked by its target. That target names
    // another entry of the archive, so it is moved under dest like the entry's own path; a
    // symbolic link's target stays as written.
    if (hardlink) {
      if (auto why = refuse_entry_name(hardlink)) return refuse(fmt::format("hard link target: {}", *why));
      auto target = parts_of(without_dot_prefix(hardlink));
      if (target.size() < 2 || target.front() != top)
        return refuse("hard link to an entry outside the application folder");
      archive_entry_set_hardlink(e, (dest / std::string(without_dot_prefix(hardlink))).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      // A missing target is passed as empty text, which is refused.
      if (auto why = refuse_symlink_target(name, target ? target : "")) return refuse(*why);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return refuse("not a file, a folder or a link");
    }
    if (type == AE_IFREG || type == AE_IFDIR) archive_entry_set_perm(e, masked_mode(type, archive_entry_perm(e)));
    archive_entry_set_pathname(e, (dest / std::string(rel)).c_str());

    rc = archive_write_header(out.get(), e);
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return refuse(archive_text(out.get()));
    if (!hardlink && type == AE_IFREG) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      for (;;) {
        // ARCHIVE_EOF here ends this entry's data, not the archive. Blocks carry their own offset,
        // so holes in a sparse file keep their place.
        rc = archive_read_data_block(in.get(), &buf, &len, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
          return common::failf("reading {:?} from the archive: {}", name, archive_text(in.get()));
        if (archive_write_data_block(out.get(), buf, len, offset) != ARCHIVE_OK)
          return common::failf("writing {:?}: {}", name, archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return common::failf("writing {:?}: {}", name, archive_text(out.get()));
  }
  // libarchive applies delayed folder modes and times on closing. Closing explicitly makes a
  // failure there visible; the unique_ptr's cleanup discards the result.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return common::failf("finishing the unpacked folder: {}", archive_text(out.get()));
  // Reached with no top when the archive is empty or holds only its root entry.
  if (top.empty()) return common::fail("the archive holds no application folder");
  return top;
}

}  // namespace updater
