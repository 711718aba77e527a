// Replacing a file atomically: the new bytes go to a temporary beside the target, and
// `commit()` flushes it, renames it over the target and flushes the folder. An uncommitted
// temporary is removed when the object goes away, so a failure never leaves a half file under
// the target's name.
//
// The temporary is opened with O_NOFOLLOW | O_EXCL, so a link planted at its name is never
// written through; a stale temporary of ours (same name) is unlinked first. By default a
// target that is a symbolic link is replaced by the new file (the link itself goes); with
// `Links::WriteThrough` the file the link names is replaced instead.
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
    mode_t mode = 0644;
    // The temporary's file name; default: the target's name plus ".tmp".
    std::optional<std::string> temp_name;
    Links links = Links::Replace;
  };

  // Creates the temporary. Errors carry the system's text with the temporary's path as
  // context ("creating {tmp}").
  static Result<AtomicFile> create(const std::filesystem::path& target, Options opts);
  static Result<AtomicFile> create(const std::filesystem::path& target) {
    return create(target, Options{});
  }

  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile& operator=(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends bytes to the temporary ("writing {tmp}" on failure).
  Status write(std::string_view bytes);
  const Fd& fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temp_path() const { return tmp_; }

  // Flush, rename over the target, flush the folder. On failure the temporary is removed.
  Status commit();
  // Removes the temporary now.
  void discard();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path tmp, Fd fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  Fd fd_;
  bool done_ = false;
};

// One call: the whole content, committed (temporary = target + ".tmp" unless given).
Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    AtomicFile::Options opts = {});

}  // namespace common
