// Replacing a file atomically: the new bytes go to a temporary beside the target, and
// `commit()` flushes it, renames it over the target and flushes the folder. An uncommitted
// temporary is removed when the object goes away, so a failure never leaves a half file under
// the target's name.
//
// The temporary is opened with O_NOFOLLOW | O_EXCL, so a link planted at its name is never
// written through; a stale temporary of ours (same name) is unlinked first. By default a
// target that is a symbolic link is replaced by the new file (the link itself goes); with
// `Links::WriteThrough` the file the link names is replaced instead.
//
// A caller that must look at the flushed bytes before they replace the target (read them back,
// set their mode) calls `flush()` first and `commit()` after.
//
// A failure reads "writing {temporary}" (creating or writing it), "flushing {temporary}" (the
// flush to the disk and the close) or "renaming {temporary} to {target}" over the system's
// error. With `Options::bare_errors` it is the system's error alone, for a caller whose
// `.context()` words each step itself (`close()` then parts the flush from the rename).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace common {

class AtomicFile {
 public:
  enum class Links { Replace, WriteThrough };
  struct Options {
    mode_t mode = 0644;  // of the new file, before the umask
    // The temporary's file name; default: the target's name plus ".tmp".
    std::optional<std::string> temp_name;
    Links links = Links::Replace;
    // Flush the folder after the rename. Off where a lost rename only means the work is done
    // again (files checked by their hash on every run).
    bool sync_folder = true;
    // Open the temporary for reading as well, so that its bytes can be read back through `fd()`.
    bool readable = false;
    // The folder the target stands in, already open (see common/beneath.hpp): the temporary is
    // then created, renamed and removed by name relative to it, never through the target's
    // path (which only words the errors). Links are not resolved.
    const Fd* folder = nullptr;
    // Failures are the system's error alone, without the steps' texts (see above).
    bool bare_errors = false;
  };

  // Creates the temporary.
  static Result<AtomicFile> create(const std::filesystem::path& target, Options opts);
  static Result<AtomicFile> create(const std::filesystem::path& target) { return create(target, Options{}); }

  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends bytes to the temporary.
  Status write(std::string_view bytes);
  const Fd& fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return tmp_; }

  // Forces the bytes written so far to the disk; the temporary stays open and uncommitted.
  Status flush();
  // Flush (unless done since the last write) and close; the temporary stays uncommitted, and
  // `commit()` then only renames it. On failure the temporary is removed.
  Status close();
  // Flush (unless done since the last write), close (unless closed), rename over the target,
  // flush the folder. On failure the temporary is removed.
  Status commit();
  // Removes the temporary now.
  void discard();
  // Closes the temporary without a flush (unless closed) and hands it over unrenamed: the caller
  // flushes its file system and renames it (many files published after one flush), or removes
  // it. On failure the temporary is removed (the error worded as the flush's).
  Result<std::filesystem::path> detach();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path tmp, Fd folder, Fd fd, const Options& opts)
      : target_(std::move(target)), tmp_(std::move(tmp)), folder_(std::move(folder)), fd_(std::move(fd)),
        bare_errors_(opts.bare_errors), sync_folder_(opts.sync_folder) {}

  enum class Step { Write, Flush, Rename };
  void sync_folder() const;
  // The system's error `e` of a failed step, worded as the step unless errors are bare.
  std::unexpected<Error> failure(Error e, Step step) const;

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  Fd folder_;  // with Options::folder, our own copy of it; else none (the paths are used)
  Fd fd_;
  bool bare_errors_ = false;
  bool sync_folder_ = true;
  bool flushed_ = false;
  bool done_ = false;
};

// One call: the whole content, committed (temporary = target + ".tmp" unless given).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, AtomicFile::Options opts = {});

}  // namespace common
