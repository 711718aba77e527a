/*
 * Installs a release by preparing it in a staging folder and making the exchange with the
 * installed folder the last step. Control runs straight down install_release, and each check must
 * pass before the next step relies on it: ownership of the folder, signed version, archive
 * signature, unpacked content. An early return leaves the installed folder as it was, and the
 * Staging object's destructor clears the work on success and failure alike.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/files.hpp"
#include "updater/release_files.hpp"

namespace updater::install {

namespace {

// The staging folder for one install: cleared of a previous attempt, made afresh (0700), and
// removed again unless `keep()` is called.
class Staging {
 public:
  static common::Result<Staging> create(const fs::path& dir) {
    (void)common::remove_tree(dir);
    // Also catches a failed clearing above: if the old folder is still there, mkdir fails and no
    // install starts among leftovers.
    if (::mkdir(dir.c_str(), 0700) != 0)
      return common::fail(common::last_os_error().context(fmt::format("creating the staging folder {}", dir.string())));
    return Staging(dir);
  }
  // The source's path is emptied explicitly because a moved-from path has no promised value;
  // otherwise its destructor could delete the folder the new object now owns.
  Staging(Staging&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (!dir_.empty()) (void)common::remove_tree(dir_);
  }
  const fs::path& dir() const { return dir_; }

 private:
  explicit Staging(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// The new release must carry the program a restart starts: a regular file that may be run.
common::Status check_program(const fs::path& staged, std::string_view program) {
  struct stat st {};
  fs::path p = staged / program;
  // Tests the owner's execute bit, and follows a symbolic link to the file it names.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
    return common::failf("the update archive's folder holds no program {} to restart into", program);
  return {};
}

}  // namespace

// For "/opt/app" this gives "/opt/.app.update". Sharing the parent keeps both on one file system
// in the usual case, which renames and hard links require.
fs::path staging_dir_for(const fs::path& app_dir) {
  // Appended in place: GCC 12 at -O3 sees an overlapping copy in "." + std::string&& that cannot happen.
  std::string name = ".";
  name += app_dir.filename().string();
  name += ".update";
  return app_dir.parent_path() / name;
}

common::Status swap_into_place(const fs::path& staged, const fs::path& app_dir) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, app_dir.c_str(), RENAME_EXCHANGE) == 0) {
    common::sync_dir(app_dir.parent_path());
    return {};
  }
  // EINVAL means the file system does not support the exchange, ENOSYS that the kernel lacks the
  // call. Any other error is a real failure, with nothing moved yet.
  if (errno != EINVAL && errno != ENOSYS)
    return common::fail(
        common::last_os_error().context(fmt::format("moving the new version into {}", app_dir.string())));
  // No exchange on this file system: step the installed folder aside, then move the new one
  // in, stepping back if that fails.
  fs::path aside = staged.parent_path() / ".previous";
  if (::rename(app_dir.c_str(), aside.c_str()) != 0)
    return common::fail(common::last_os_error().context(fmt::format("moving {} aside", app_dir.string())));
  if (::rename(staged.c_str(), app_dir.c_str()) != 0) {
    // The error is captured before stepping back, since that rename may overwrite errno.
    common::Error e = common::last_os_error().context(fmt::format("moving the new version into {}", app_dir.string()));
    (void)::rename(aside.c_str(), app_dir.c_str());
    return common::fail(std::move(e));
  }
  (void)::rename(aside.c_str(), staged.c_str());
  common::sync_dir(app_dir.parent_path());
  return {};
}

common::Status install_release(const Release& release, const minisign::PublicKey& key, const fs::path& app_dir_in,
                               const Fetch& fetch, const Limits& limits, std::string_view program) {
  std::error_code ec;
  // Resolves symbolic links, so the real folder is swapped rather than a link to it, and its own
  // name and parent decide where staging goes and what the archive's folder must be called.
  fs::path app_dir = fs::canonical(app_dir_in, ec);
  if (ec) return common::failf("the application folder {}: {}", app_dir_in.string(), ec.message());
  struct stat st {};
  if (::lstat(app_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return common::failf("the application folder {} is not a folder", app_dir.string());
  TRY(release_files::FileList installed, release_files::read_installed(app_dir));
  // Needs only the feed's data and the key, so a wrong version is refused before anything is
  // downloaded.
  TRY_STATUS(check_signed_version(release, key));

  TRY(Staging staging, Staging::create(staging_dir_for(app_dir)));
  TRY(common::Fd archive, fetch(staging.dir() / "archive.tar.gz", limits.max_archive));
  // The descriptor verified here is the one unpacked below, so the file is not looked up again by
  // name in between.
  if (auto ok = minisign::verify_fd(key, release.signature, archive); !ok)
    return common::fail(std::move(ok.error()).context("the update archive's signature check failed"));

  fs::path unpacked = staging.dir() / "unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0)
    return common::fail(common::last_os_error().context(fmt::format("creating {}", unpacked.string())));
  auto top = unpack_archive(archive, unpacked, limits.unpack);
  if (!top) return common::fail(std::move(top.error()).context("unpacking the update archive"));
  archive.reset();
  if (*top != app_dir.filename().string())
    return common::failf(
        "{} is not the launcher's own application folder (the release's folder is named {}); nothing "
        "was changed",
        app_dir.string(), *top);
  fs::path staged = unpacked / *top;
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return common::fail("unpacking the update archive: the application folder is missing");
  if (auto listed = release_files::check_unpacked(staged); !listed) return common::fail(std::move(listed.error()));
  if (!program.empty()) TRY_STATUS(check_program(staged, program));
  // Must follow check_unpacked, because the carried entries are not in the new release's list, and
  // precede the swap, while `app_dir` still holds the old folder.
  TRY_STATUS(release_files::carry_foreign_entries(app_dir, installed, staged));
  // After a successful swap `staged` holds the previous release, which the Staging destructor
  // removes on return. Carried entries survive through their hard links in the new folder.
  return swap_into_place(staged, app_dir);
}

}  // namespace updater::install
