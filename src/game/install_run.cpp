#include "game/install_run.hpp"

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.hpp"
#include "common/heap.hpp"
#include "common/numeric.hpp"
#include "common/workers.hpp"
#include "game/assemble.hpp"
#include "game/cdn_token.hpp"
#include "game/config_custom.hpp"
#include "game/download.hpp"
#include "game/file_index.hpp"
#include "game/gc.hpp"
#include "game/install.hpp"
#include "game/install_root.hpp"
#include "game/leftovers.hpp"
#include "game/manifest_fetch.hpp"
#include "game/pending.hpp"
#include "game/uicache.hpp"
#include "logging/logging.hpp"
#include "settings/store.hpp"
#include "sys/app_handle.hpp"

namespace game::commands {

namespace {

using common::Error;
using common::Status;
using manifest::Manifest;
using manifest::Platform;
namespace st = game::state::kind;
namespace fs = std::filesystem;

// The run logs under the game commands' target, as it always has.
constexpr logging::Logger log{"brivane_launcher_lib::game::commands", "game"};
constexpr logging::Logger settings_log = log.for_area("settings");

GameStatusEvent with_progress(Channel channel, GameState s, const GameProgress& p) {
  GameStatusEvent e = state::event(channel, std::move(s));
  e.progress = p;
  return e;
}

// The progress of one install run: the first "downloading" record carries the run's totals
// with nothing done (sent even when nothing is missing); then the download workers count each
// stored object in, from any thread, and each count is sent at once, in order.
class InstallProgress : public std::enable_shared_from_this<InstallProgress> {
 public:
  InstallProgress(std::shared_ptr<sys::AppHandle> app, Channel channel, std::string version,
                  const install::InstallPlan& plan)
      : app_(std::move(app)), channel_(channel), version_(std::move(version)) {
    progress_.bytesTotal = plan.bytes;
    progress_.chunksTotal = plan.count;
  }

  void announce() { emit_status(*app_, with_progress(channel_, st::Downloading{version_}, progress_)); }

  // The callback of the download run; the rate counts from now.
  download::ProgressCallback counter() {
    start_ = std::chrono::steady_clock::now();
    return [self = shared_from_this()](uint64_t bytes) { self->stored(bytes); };
  }

 private:
  void stored(uint64_t bytes) {
    // Sent under the lock, so that the counts reach the page in the order they were made and
    // never run backwards; a failure to send is dropped.
    std::lock_guard l(mu_);
    progress_.bytesDone = common::saturating_add<uint64_t>(progress_.bytesDone, bytes);
    progress_.chunksDone = common::saturating_add<uint32_t>(progress_.chunksDone, 1);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    progress_.bytesPerSec = static_cast<double>(progress_.bytesDone) / std::max(secs, 0.001);
    (void)app_->emit(state::kStatusEvent, with_progress(channel_, st::Downloading{version_}, progress_).to_json());
  }

  std::shared_ptr<sys::AppHandle> app_;
  Channel channel_;
  std::string version_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  GameProgress progress_;
};

std::string channel_label(Channel c) { return std::string(c.label()); }

std::optional<Manifest> installed_or_none(const fs::path& root) {
  // An unreadable installed manifest counts as none.
  if (auto old = install::installed(root); old && *old) return std::move(**old);
  return std::nullopt;
}

// Stops the run, with the error status sent, when the volume lacks room for the download. A
// probe that fails lets the run go on.
Status pass_disk_gate(sys::AppHandle& app, Channel channel, const fs::path& root, const install::InstallPlan& plan) {
  if (plan.bytes == 0) return {};
  const std::string label = channel_label(channel);
  auto check = install::check_disk_space(root, plan.bytes);
  if (!check) {
    log.warn("disk space probe failed — continuing without gate",
             {{"channel", label}, {"error", check.error().chain()}});
    return {};
  }
  if (check->ok) {
    log.info("disk space ok", {{"channel", label}, {"needed", check->required}, {"available", check->available}});
    return {};
  }
  log.warn("insufficient disk space — aborting install",
           {{"channel", label}, {"needed", check->required}, {"available", check->available}});
  std::string message = install::insufficient_disk_space_message(*check);
  emit_status(app, state::event(channel, st::Error{message}));
  return common::fail(message);
}

// Plans the run ("starting install") and passes the disk gate.
common::Result<install::InstallPlan> plan_past_gate(sys::AppHandle& app, Channel channel, const fs::path& root,
                                                    const Manifest& m) {
  install::InstallPlan plan = install::plan_install(root, m);
  log.info("starting install", {{"channel", channel_label(channel)},
                                {"version", m.version},
                                {"missing", plan.count},
                                {"bytes", plan.bytes}});
  TRY_STATUS(pass_disk_gate(app, channel, root, plan));
  return plan;
}

// The root's lock file, held for the rest of the run.
struct LockedRoot {
  std::optional<install_root::RootLock> lock;
  bool gated = false;  // the run was planned and passed the disk gate before it took the lock
};

// Locks the root against the runs of other launcher processes. A root that holds no lock file
// yet (none at all, or a folder the player chose) is first planned and put through the disk
// gate, and only then made with its marker and lock file: a run refused for want of room
// leaves nothing behind. Such a run plans again under the lock.
common::Result<LockedRoot> lock_root(sys::AppHandle& app, Channel channel, const fs::path& root, const Manifest& m) {
  LockedRoot locked;
  if (install_root::has_lock_file(root)) {
    TRY(locked.lock, install_root::RootLock::acquire(root, /*create_root=*/false));
    if (locked.lock) return locked;
    // Removed meanwhile (an uninstall): the root is made anew, past the gate.
  }
  TRY_STATUS(plan_past_gate(app, channel, root, m));
  TRY(locked.lock, install_root::RootLock::acquire(root, /*create_root=*/true));
  locked.gated = true;
  return locked;
}

// The download run's shape: the workers this machine can keep busy and the bandwidth setting.
struct DownloadShape {
  unsigned parallelism = 1;
  uint64_t limit = 0;  // bytes per second, 0 = none
};

DownloadShape download_shape(const Services& services) {
  const uint32_t mbps = services.settings->snapshot().network.bandwidth_mbps;
  return {download::default_parallelism(), static_cast<uint64_t>(mbps) << 20};
}

Status download_missing(const fs::path& root, const Manifest& m, const install::InstallPlan& plan,
                        const std::optional<CdnToken>& token, DownloadShape shape, InstallProgress& progress) {
  if (plan.missing.empty()) return {};
  download::Run run;
  run.install_root = root;
  run.missing = plan.missing;
  run.concurrency = shape.parallelism;
  run.bandwidth_limit = shape.limit;
  run.token = token;
  run.chunk_store_base = m.chunk_store_base;
  run.size_limits = download::SizeLimits(m);
  run.progress = progress.counter();
  TRY_STATUS(download::download_all(std::move(run)));
  return {};
}

// config-custom.xml in the new game files, for the current language; a failure is only logged.
void write_config_custom(const Services& services, const fs::path& root, Channel channel) {
  std::string language = services.settings->snapshot().general.language;
  if (auto w = write_game_config_custom_at(root, language); !w)
    settings_log.warn("post-install config-custom.xml write failed",
                      {{"channel", channel_label(channel)}, {"error", w.error().message()}});
}

// The game's interface files changed: its cache of them goes.
void clear_ui_cache_if_touched(const std::optional<Manifest>& old_manifest, const Manifest& m, Channel channel) {
  if (!uicache::ui_touched(old_manifest ? &*old_manifest : nullptr, m, Platform::Macos)) return;
  const std::string label = channel_label(channel);
  auto dir = uicache::ui_cache_dir(channel);
  if (!dir) {
    log.warn("ui/ changed but UI cache dir could not be resolved — skipping clear", {{"channel", label}});
    return;
  }
  uicache::ClearReport report = uicache::clear_ui_cache(*dir);
  log.info("ui/ changed — cleared UI cache", {{"channel", label},
                                              {"dir", dir->string()},
                                              {"removed", report.removed.size()},
                                              {"failed", report.failed.size()}});
  for (const auto& [file, error] : report.failed)
    log.warn("could not delete UI cache file", {{"channel", label}, {"file", file}, {"error", error}});
}

// The folders where the launcher's temporaries can stand: those of every game file it knows.
std::set<fs::path> game_folders(const fs::path& root, const pending::List& listed,
                                const std::optional<Manifest>& old_manifest, const Manifest& m) {
  // Views of the listed texts and of the manifests' own: no path is copied.
  std::vector<std::string_view> known = listed.entries();
  for (const Manifest* one : {old_manifest ? &*old_manifest : nullptr, &m}) {
    if (!one) continue;
    std::vector<std::string_view> d = pending::destination_views(*one);
    known.insert(known.end(), d.begin(), d.end());
  }
  std::set<fs::path> folders = leftovers::folders_of(root, known);
  folders.insert(paths::content_root(root));
  return folders;
}

// Removes what interrupted or failed runs left: their temporaries and unpacking folders.
void sweep_leftovers(const fs::path& root, const std::set<fs::path>& folders, std::string_view label) {
  auto swept = leftovers::sweep(root, folders);
  if (!swept)
    log.warn("could not remove a leftover temporary",
             {{"channel", std::string(label)}, {"error", swept.error().chain()}});
  else if (*swept > 0)
    log.info("removed leftover temporaries", {{"channel", std::string(label)}, {"removed", *swept}});
}

// Out of room: the volume is full, or the user's quota on it is spent.
bool is_disk_full(const Error& e) {
  const std::error_condition c = e.code().default_error_condition();
  return c.category() == std::generic_category() && (c.value() == ENOSPC || c.value() == EDQUOT);
}

// After a failed download or assembly step: the run's temporaries go. When the disk is full,
// so do the store objects that only the new release needed, so that the installed release can
// still be repaired; the error then says which disk is full.
Error clean_after_failure(Error e, const fs::path& root, const std::set<fs::path>& folders,
                          const std::optional<Manifest>& old_manifest, std::string_view label) {
  sweep_leftovers(root, folders, label);
  if (!is_disk_full(e)) return e;
  auto kept = gc::collect(root, old_manifest ? *old_manifest : Manifest{});
  log.warn("disk full — removed what this install run had stored", {{"channel", std::string(label)},
                                                                    {"root", root.string()},
                                                                    {"removed", kept ? *kept : 0},
                                                                    {"error", e.chain()}});
  return std::move(e).context(fmt::format("the disk holding {} is full", root.string()));
}

// The pending list with every destination of the new and the old release added, written
// beside the list for listed.commit_add() to put in place.
Status prepare_pending(pending::List& listed, const Manifest& m, const std::optional<Manifest>& old_manifest) {
  std::vector<std::string_view> touched = pending::destination_views(m);
  if (old_manifest) {
    std::vector<std::string_view> before = pending::destination_views(*old_manifest);
    touched.insert(touched.end(), before.begin(), before.end());
  }
  return listed.prepare_add(touched);
}

// root/installed-manifest.json, written in pieces: the text is never whole in memory.
Status write_installed_manifest(const fs::path& root, const Manifest& m) {
  TRY(common::AtomicFile file, common::AtomicFile::create(root / std::string(paths::kInstalledManifest)));
  TRY_STATUS(m.serialize_to([&](std::string_view piece) { return file.write(piece); }));
  return file.commit();
}

}  // namespace

Status run_install(const Ctx& ctx, Channel channel) {
  sys::AppHandle& app = *ctx.app;
  const Services& services = *ctx.services;
  const std::string label = channel_label(channel);

  // Held to the end; the guard releases it on every way out, after the last event.
  auto lock = services.install_locks->for_channel(channel);
  InstallLock::Guard guard = InstallLock::acquire(lock);

  TRY(fs::path root, paths::install_root_for(channel));
  const DownloadShape shape = download_shape(services);

  TRY(std::optional<CdnToken> token, cdn_token::for_channel(app, services.access_token, channel));
  TRY(install::VerifiedManifest fetched,
      manifest_fetch::fetch_and_verify_manifest_for(channel, token ? &*token : nullptr));
  const Manifest& m = fetched.manifest;

  // Every game file the release names is judged before the first is written.
  TRY_STATUS(install::check_destinations(m, Platform::Macos));

  // From here on the run writes into the root: runs of other launcher processes wait.
  TRY(LockedRoot locked, lock_root(app, channel, root, m));
  const std::optional<Manifest> old_manifest = installed_or_none(root);
  pending::List listed = pending::List::at(root);
  const std::set<fs::path> folders = game_folders(root, listed, old_manifest, m);
  sweep_leftovers(root, folders, label);
  auto failed = [&](Error e) {
    return common::fail(clean_after_failure(std::move(e), root, folders, old_manifest, label));
  };

  // Planned under the lock; put through the disk gate unless that came before the lock.
  TRY(install::InstallPlan plan, locked.gated ? common::Result<install::InstallPlan>(install::plan_install(root, m))
                                              : plan_past_gate(app, channel, root, m));

  auto progress = std::make_shared<InstallProgress>(ctx.app, channel, m.version, plan);
  progress->announce();
  // Before the first game file is written, uninstall must be able to find every one of them:
  // the new pending list is written while the store objects download, and put in place once
  // they are (a failed run leaves the list as it was; what it prepared is swept).
  Status downloaded, prepared;
  common::run_both([&] { downloaded = download_missing(root, m, plan, token, shape, *progress); },
                   [&] { prepared = prepare_pending(listed, m, old_manifest); });
  if (!downloaded) return failed(std::move(downloaded.error()));

  emit_status(app, state::event(channel, st::Verifying{}));
  if (!prepared) return failed(std::move(prepared.error()));
  if (auto p = listed.commit_add(); !p) return failed(std::move(p.error()));
  // The download workers' buffers and the lists of leftovers are gone:
  // their memory goes back before assembly's own threads start.
  common::give_back_free_memory();
  if (auto a = assemble::assemble_all(root, m, Platform::Macos); !a) return failed(std::move(a.error()));
  if (auto w = write_installed_manifest(root, m); !w) return failed(std::move(w.error()));
  if (auto w = file_index::write(root, m); !w)
    log.warn("could not write the installed files' index", {{"channel", label}, {"error", w.error().chain()}});
  if (auto p = listed.settle(m); !p)
    log.warn("could not update the pending list", {{"channel", label}, {"error", p.error().chain()}});

  TRY(uint64_t deleted, gc::collect(root, m));
  log.info("install complete", {{"channel", label}, {"gc_deleted", deleted}});
  write_config_custom(services, root, channel);
  clear_ui_cache_if_touched(old_manifest, m, channel);

  emit_status(app, state::event(channel, st::Ready{m.version}));
  return {};
}

}  // namespace game::commands
