#include "writer.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.hpp"
#include "store.hpp"

namespace trovel::store {

common::Status Writer::write(const ContentHash& hash, std::span<const std::string_view> pieces) {
  TRY(std::optional<common::AtomicFile> file, begin(hash, pieces));
  return file ? commit(std::move(*file)) : common::Status{};
}

common::Result<std::optional<common::AtomicFile>> Writer::begin(const ContentHash& hash,
                                                                std::span<const std::string_view> pieces) {
  uint64_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  TRY(bool want, wanted(hash, size));
  if (!want) return std::nullopt;
  const fs::path path = manifest::object_path(root_, hash);
  TRY_STATUS(make_folder(path.parent_path()));
  // The folders are flushed once at the end (finish).
  TRY(common::AtomicFile file, common::AtomicFile::create(path, {.sync_folder = false}));
  for (std::string_view piece : pieces) TRY_STATUS(file.write(piece));
  return std::optional<common::AtomicFile>(std::move(file));
}

common::Status Writer::commit(common::AtomicFile file) {
  const fs::path path = file.target();
  return name(std::move(file), path);
}

common::Status Writer::name(common::AtomicFile file, const fs::path& path) {
  // Not flushed on its own: the whole store is, once, before any manifest names the object.
  TRY(fs::path tmp, file.detach());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    common::Error e = common::last_os_error().context(
        fmt::format("renaming {} to {}", inputs::lossy_text(tmp.native()), inputs::lossy_text(path.native())));
    ::unlink(tmp.c_str());
    return common::fail(std::move(e));
  }
  std::lock_guard lock(mutex_);
  published_ = true;
  return {};
}

common::Result<common::AtomicFile> Writer::temporary(unsigned slot) {
  TRY_STATUS(make_root());
  return common::AtomicFile::create(root_ / "object", {.temp_name = fmt::format("bundle-{}-{}.tmp", ::getpid(), slot),
                                                       .sync_folder = false});
}

common::Status Writer::publish_claimed(const ContentHash& hash, common::AtomicFile file) {
  const fs::path path = manifest::object_path(root_, hash);
  TRY_STATUS(make_folder(path.parent_path()));
  return name(std::move(file), path);
}

common::Status Writer::finish() {
  std::lock_guard lock(mutex_);
  if (!published_) {
    for (const auto& f : made_for_temporaries_) ::rmdir(f.c_str());  // deepest first
    return {};
  }
  // One flush for every object and folder of the run (they all lie on the store's file system).
  if (auto synced = common::sync_filesystem(root_); !synced)
    return common::fail(
        std::move(synced.error()).context(fmt::format("flushing {}", inputs::lossy_text(root_.native()))));
  return {};
}

common::Result<bool> Writer::wanted(const ContentHash& hash, uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    if (!claimed_.emplace(hash).second || sound_.contains(hash)) return false;
  }
  // Anything else at the object's name (other bytes, a link, a FIFO) is replaced, whatever the
  // upstream store holds: the output store is published over it.
  switch (examine(root_, hash, size, /*follow_links=*/false).held) {
    case Held::Sound: return false;
    case Held::Damaged: return true;
    case Held::Missing: break;
  }
  TRY(bool upstream, sound_upstream(hash, size));
  return !upstream;
}

common::Result<bool> Writer::sound_upstream(const ContentHash& hash, uint64_t size) {
  if (!upstream_) return false;
  const Examined e = examine(*upstream_, hash, size, /*follow_links=*/true);
  if (e.held == Held::Damaged)
    return common::failf("upstream object {} is damaged: {}",
                         inputs::lossy_text(manifest::object_path(*upstream_, hash).native()), e.why);
  return e.held == Held::Sound;
}

bool Writer::present(const ContentHash& hash, uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    if (sound_.contains(hash)) return true;
  }
  // A damaged copy here makes the entry a miss, so that the chunk is written again; a damaged
  // copy upstream too, and the chunk's write then reports it.
  const Held here = examine(root_, hash, size, /*follow_links=*/false).held;
  const bool sound = here == Held::Sound || (here == Held::Missing && sound_upstream(hash, size).value_or(false));
  if (sound) {
    std::lock_guard lock(mutex_);
    sound_.insert(hash);
  }
  return sound;
}

common::Status Writer::make_root() {
  {
    std::lock_guard lock(mutex_);
    if (folders_.contains(root_.native())) return {};
    if (!published_) {
      // The folders that do not exist yet, deepest first.
      made_for_temporaries_.clear();
      struct stat st;
      for (fs::path p = root_; !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
        made_for_temporaries_.push_back(p);
        if (p == p.parent_path()) break;
      }
    }
  }
  TRY_STATUS(make_folder(root_));
  sweep_dead_runs();
  return {};
}

void Writer::sweep_dead_runs() {
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view rest = name;
    if (!rest.starts_with("bundle-") || !rest.ends_with(".tmp")) continue;
    rest = rest.substr(7, rest.size() - 11);
    int pid = 0;
    unsigned slot = 0;
    const auto [after_pid, e1] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (e1 != std::errc() || pid <= 0 || after_pid == rest.data() + rest.size() || *after_pid != '-') continue;
    const auto [after_slot, e2] = std::from_chars(after_pid + 1, rest.data() + rest.size(), slot);
    if (e2 != std::errc() || after_slot != rest.data() + rest.size()) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlink(it->path().c_str());
  }
}

common::Status Writer::make_folder(const fs::path& folder) {
  {
    std::lock_guard lock(mutex_);
    if (folders_.contains(folder.native())) return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return common::fail(
        common::Error::from(ec).context(fmt::format("creating {}", inputs::lossy_text(folder.native()))));
  std::lock_guard lock(mutex_);
  folders_.insert(folder.native());
  return {};
}

}  // namespace trovel::store
