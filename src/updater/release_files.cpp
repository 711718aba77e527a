#include "updater/release_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "updater/unpack.hpp"

namespace updater::release_files {

namespace {

// A list names the files of one release: far below this.
constexpr size_t kMaxListBytes = 16 << 20;

// The line as a path inside the folder: "./" in front and "/" behind dropped, repeated "/"
// folded.
std::string normalised(std::string_view line) {
  while (line.starts_with("./")) line.remove_prefix(2);
  std::string out;
  for (char c : line) {
    if (c == '/' && (out.empty() || out.back() == '/')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out == "." ? std::string() : out;
}

std::string joined(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

struct Entry {
  std::string name;
  struct stat st;
};

// The entries of a folder, read without following links, in no particular order.
common::Result<std::vector<Entry>> entries_of(const fs::path& dir) {
  std::vector<Entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    Entry e{it->path().filename().string(), {}};
    if (::lstat(it->path().c_str(), &e.st) != 0)
      return common::fail(common::last_os_error().context(fmt::format("reading {}", it->path().string())));
    out.push_back(std::move(e));
  }
  if (ec) return common::fail(common::Error::from(ec).context(fmt::format("reading {}", dir.string())));
  return out;
}

// Every entry below `dir` (relative paths), folders included.
common::Status walk(const fs::path& root, const std::string& rel, std::vector<std::string>& out) {
  TRY(std::vector<Entry> entries, entries_of(rel.empty() ? root : root / rel));
  for (const auto& e : entries) {
    std::string path = joined(rel, e.name);
    out.push_back(path);
    if (S_ISDIR(e.st.st_mode)) TRY_STATUS(walk(root, path, out));
  }
  return {};
}

// Makes the folders of `rel`'s parent inside `staged` where the new release has none, with the
// modes they have in `app_dir`; refuses a place the new release fills with something else.
common::Status make_parents(const fs::path& app_dir, const fs::path& staged, const std::string& rel) {
  for (std::string_view folder : common::text::prefixes(rel, '/')) {
    const std::string dir(folder);
    fs::path at = staged / dir;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        return common::failf(
            "{} is not part of the installed release, and the new release has a file at {}: move it "
            "away and update again",
            rel, dir);
      continue;
    }
    if (errno != ENOENT) return common::fail(common::last_os_error().context(fmt::format("reading {}", at.string())));
    // The owner may write there whatever the installed folder's mode: entries go in next.
    struct stat from {};
    mode_t mode = ::lstat((app_dir / dir).c_str(), &from) == 0 ? (from.st_mode & 07777) : 0755;
    if (::mkdir(at.c_str(), mode | S_IRWXU) != 0)
      return common::fail(common::last_os_error().context(fmt::format("creating {}", at.string())));
  }
  return {};
}

// Links the foreign entry `rel` (a folder: its whole content) into `staged`.
common::Status carry(const fs::path& app_dir, const fs::path& staged, const std::string& rel, const struct stat& st) {
  fs::path to = staged / rel;
  struct stat there {};
  bool taken = ::lstat(to.c_str(), &there) == 0;
  if (S_ISDIR(st.st_mode)) {
    if (taken && !S_ISDIR(there.st_mode))
      return common::failf(
          "the folder {} is not part of the installed release, and the new release has a file of that "
          "name: move it away and update again",
          rel);
    // Made writable for its entries, then given the installed folder's mode.
    if (!taken && ::mkdir(to.c_str(), 0700) != 0)
      return common::fail(common::last_os_error().context(fmt::format("creating {}", to.string())));
    TRY(std::vector<Entry> entries, entries_of(app_dir / rel));
    for (const auto& e : entries) TRY_STATUS(carry(app_dir, staged, joined(rel, e.name), e.st));
    if (!taken && ::chmod(to.c_str(), st.st_mode & 07777) != 0)
      return common::fail(common::last_os_error().context(fmt::format("setting the mode of {}", to.string())));
    return {};
  }
  if (taken)
    return common::failf(
        "{} is not part of the installed release, and the new release carries one of that name: move "
        "it away and update again",
        rel);
  // The link itself, not what a symbolic link points to.
  if (::linkat(AT_FDCWD, (app_dir / rel).c_str(), AT_FDCWD, to.c_str(), 0) != 0)
    return common::fail(
        common::last_os_error().context(fmt::format("keeping {} (not part of the release)", (app_dir / rel).string())));
  return {};
}

common::Status carry_below(const fs::path& app_dir, const FileList& installed, const fs::path& staged,
                           const std::string& rel) {
  TRY(std::vector<Entry> entries, entries_of(rel.empty() ? app_dir : app_dir / rel));
  for (const auto& e : entries) {
    std::string path = joined(rel, e.name);
    bool is_dir = S_ISDIR(e.st.st_mode);
    if (!installed.holds(path) || (!is_dir && !installed.paths().contains(path) && path != kFileName)) {
      // Not the release's: kept. (A file where the list has only paths below it is not the
      // release's either.)
      TRY_STATUS(make_parents(app_dir, staged, path));
      TRY_STATUS(carry(app_dir, staged, path, e.st));
    } else if (is_dir) {
      TRY_STATUS(carry_below(app_dir, installed, staged, path));
    }
  }
  return {};
}

}  // namespace

common::Result<FileList> FileList::parse(std::string_view text) {
  FileList list;
  size_t line_no = 0;
  for (std::string_view line : common::text::lines(text)) {
    ++line_no;
    if (common::text::trim_ascii(line).empty()) continue;
    auto bad = [&](std::string_view why) { return common::failf("{} line {}: {}", kFileName, line_no, why); };
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7f) return bad("a control character");
    if (auto why = refuse_entry_name(line)) return bad(*why);
    std::string path = normalised(line);
    if (path.empty()) continue;  // the folder itself
    list.paths_.insert(std::move(path));
  }
  return list;
}

bool FileList::holds(std::string_view rel) const {
  if (rel == kFileName || paths_.contains(rel)) return true;
  // A folder above a listed path: the first path after "rel/" in order starts with it.
  std::string prefix = std::string(rel) + "/";
  auto it = paths_.lower_bound(prefix);
  return it != paths_.end() && it->starts_with(prefix);
}

bool is_application_folder(const fs::path& app_dir) {
  struct stat st {};
  return ::lstat((app_dir / kFileName).c_str(), &st) == 0 || errno != ENOENT;
}

common::Result<FileList> read_installed(const fs::path& app_dir) {
  fs::path file = app_dir / kFileName;
  if (!is_application_folder(app_dir))
    return common::failf("{} is not the launcher's own application folder (it holds no {}); nothing was changed",
                         app_dir.string(), kFileName);
  auto text = common::read_regular(file, kMaxListBytes, false);
  if (!text) {
    return common::fail(std::move(text.error())
                            .context(fmt::format("reading {} (the list of the installed release's files); nothing was "
                                                 "changed",
                                                 file.string())));
  }
  auto list = FileList::parse(*text);
  if (!list)
    return common::fail(std::move(list.error()).context(fmt::format("reading {}; nothing was changed", file.string())));
  return list;
}

common::Result<FileList> check_unpacked(const fs::path& staged) {
  auto text = common::read_regular(staged / kFileName, kMaxListBytes, false);
  if (!text)
    return common::fail(std::move(text.error())
                            .context(fmt::format("the update archive's folder must hold {}, the list of the release's "
                                                 "files",
                                                 kFileName)));
  auto list = FileList::parse(*text);
  if (!list) return common::fail(std::move(list.error()).context("the update archive's list of files"));
  std::vector<std::string> carried;
  TRY_STATUS(walk(staged, "", carried));
  std::set<std::string, std::less<>> seen;
  for (const auto& rel : carried) {
    if (!list->holds(rel))
      return common::failf("the update archive carries {}, which its {} does not name", rel, kFileName);
    seen.insert(rel);
  }
  for (const auto& rel : list->paths())
    if (!seen.contains(rel))
      return common::failf("the update archive's {} names {}, which it does not carry", kFileName, rel);
  return list;
}

common::Status carry_foreign_entries(const fs::path& app_dir, const FileList& installed, const fs::path& staged) {
  return carry_below(app_dir, installed, staged, "");
}

}  // namespace updater::release_files
