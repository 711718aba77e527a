#include "game/commands.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "sys/app_handle.hpp"
#include "sys/runtime.hpp"
#include "common/files.hpp"
#include "game/assemble.hpp"
#include "game/cdn_token.hpp"
#include "game/download.hpp"
#include "game/gc.hpp"
#include "game/install.hpp"
#include "game/manifest_fetch.hpp"
#include "game/uicache.hpp"
#include "game/uninstall.hpp"
#include "game/verify.hpp"
#include "logging/logging.hpp"
#include "game/config_custom.hpp"
#include "settings/store.hpp"

namespace game::commands {

namespace {

using common::Error;
using common::Result;
using common::Status;
using manifest::Manifest;
using manifest::Platform;
using Json = nlohmann::ordered_json;
namespace st = game::state::kind;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "brivane_launcher_lib::game::commands";

// The run's progress record, shared with the download workers.
struct ProgressShared {
  std::shared_ptr<sys::AppHandle> app;
  std::string version;
  Channel channel;
  std::chrono::steady_clock::time_point start;
  std::mutex mu;
  GameProgress progress;
};

template <class T>
T saturating_add(T a, T b) {
  return b > std::numeric_limits<T>::max() - a ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

GameStatusEvent with_progress(Channel channel, GameState s, const GameProgress& p) {
  GameStatusEvent e = state::event(channel, std::move(s));
  e.progress = p;
  return e;
}

std::string channel_label(Channel c) { return std::string(c.label()); }

// Text with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool good = n > 0 && i + n <= s.size();
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; good && k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) good = false;
      else cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (good && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
                 (cp >= 0xD800 && cp <= 0xDFFF)))
      good = false;
    if (good) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

void emit_status(sys::AppHandle& app, const GameStatusEvent& event) {
  auto r = app.emit(state::kStatusEvent, event.to_json());
  if (!r) logging::warn(kTarget, "failed to emit status", {{"target", "game"}, {"error", r.error().chain()}});
}

// ---- the install run ---------------------------------------------------------------------------

Status run_install(const Ctx& ctx, Channel channel) {
  sys::AppHandle& app = *ctx.app;
  const std::string label = channel_label(channel);

  // 1. The channel's install lock, held to the end (released by the guard on every way out).
  auto lock = ctx.services->install_locks->for_channel(channel);
  InstallLock::Guard guard = InstallLock::acquire(lock);

  // 2-3. Install root and the installed release (an unreadable one counts as none).
  TRY(fs::path root, paths::install_root_for(channel));
  std::optional<Manifest> old_manifest;
  if (auto old = install::installed(root); old && *old) old_manifest = std::move(**old);

  // 4-6. Settings, parallelism and bandwidth limit.
  const uint32_t mbps = ctx.services->settings->snapshot().network.bandwidth_mbps;
  const unsigned parallelism = download::default_parallelism();
  const uint64_t limit = static_cast<uint64_t>(mbps) << 20;

  // 7-8. CDN token and the signed manifest.
  TRY(std::optional<CdnToken> token, cdn_token::for_channel(*ctx.app, ctx.services->access_token, channel));
  TRY(install::VerifiedManifest fetched, install::fetch_and_verify_manifest_for(channel, token ? &*token : nullptr));
  const Manifest& m = fetched.manifest;

  // 9-10. Plan.
  install::InstallPlan plan = install::plan_install(root, m);
  logging::info(kTarget, "starting install",
                {{"target", "game"}, {"channel", label}, {"version", m.version}, {"missing", plan.count},
                 {"bytes", plan.bytes}});

  // 11. Disk gate.
  if (plan.bytes != 0) {
    auto check = install::check_disk_space(root, plan.bytes);
    if (!check) {
      logging::warn(kTarget, "disk space probe failed — continuing without gate",
                    {{"target", "game"}, {"channel", label}, {"error", check.error().chain()}});
    } else if (check->ok) {
      logging::info(kTarget, "disk space ok",
                    {{"target", "game"}, {"channel", label}, {"needed", check->required},
                     {"available", check->available}});
    } else {
      logging::warn(kTarget, "insufficient disk space — aborting install",
                    {{"target", "game"}, {"channel", label}, {"needed", check->required},
                     {"available", check->available}});
      std::string message = install::insufficient_disk_space_message(*check);
      emit_status(app, state::event(channel, st::Error{message}));
      return common::fail(message);
    }
  }

  // 12-13. Progress record and the first downloading event (sent even when nothing is missing).
  auto shared = std::make_shared<ProgressShared>();
  shared->app = ctx.app;
  shared->version = m.version;
  shared->channel = channel;
  shared->progress.bytesTotal = plan.bytes;
  shared->progress.chunksTotal = plan.count;
  emit_status(app, with_progress(channel, st::Downloading{m.version}, shared->progress));

  // 14. Downloads.
  if (!plan.missing.empty()) {
    shared->start = std::chrono::steady_clock::now();
    download::Run run;
    run.install_root = root;
    run.missing = plan.missing;
    run.concurrency = parallelism;
    run.bandwidth_limit = limit;
    run.token = token;
    run.chunk_store_base = m.chunk_store_base;
    run.size_limits = download::SizeLimits(m);
    run.progress = [shared](uint64_t bytes) {
      GameProgress copy;
      {
        std::lock_guard l(shared->mu);
        GameProgress& p = shared->progress;
        p.bytesDone = saturating_add<uint64_t>(p.bytesDone, bytes);
        p.chunksDone = saturating_add<uint32_t>(p.chunksDone, 1);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - shared->start).count();
        p.bytesPerSec = static_cast<double>(p.bytesDone) / std::max(secs, 0.001);
        copy = p;
      }
      // Sent directly; a failure to send is dropped.
      (void)shared->app->emit(state::kStatusEvent,
                              with_progress(shared->channel, st::Downloading{shared->version}, copy).to_json());
    };
    TRY_STATUS(download::download_all(std::move(run)));
  }

  // 15-16. Assembly.
  emit_status(app, state::event(channel, st::Verifying{}));
  TRY_STATUS(assemble::assemble_all(root, m, Platform::Macos));

  // 17. installed-manifest.json, through a flushed temporary and a rename.
  TRY_STATUS(common::files::write_atomic(root / std::string(paths::kInstalledManifest), m.serialize()));

  // 18-19. Store cleanup and config-custom.xml.
  TRY(uint64_t deleted, gc::collect(root, m));
  logging::info(kTarget, "install complete", {{"target", "game"}, {"channel", label}, {"gc_deleted", deleted}});
  {
    std::string language = ctx.services->settings->snapshot().general.language;
    if (auto w = write_game_config_custom_at(root, language); !w)
      logging::warn(kTarget, "post-install config-custom.xml write failed",
                    {{"target", "settings"}, {"channel", label}, {"error", w.error().message()}});
  }

  // 20. UI cache.
  if (uicache::ui_touched(old_manifest ? &*old_manifest : nullptr, m, Platform::Macos)) {
    if (auto dir = uicache::ui_cache_dir(channel)) {
      uicache::ClearReport report = uicache::clear_ui_cache(*dir);
      logging::info(kTarget, "ui/ changed — cleared UI cache",
                    {{"target", "game"}, {"channel", label}, {"dir", dir->string()},
                     {"removed", report.removed.size()}, {"failed", report.failed.size()}});
      for (const auto& [file, error] : report.failed)
        logging::warn(kTarget, "could not delete UI cache file",
                      {{"target", "game"}, {"channel", label}, {"file", file}, {"error", error}});
    } else {
      logging::warn(kTarget, "ui/ changed but UI cache dir could not be resolved — skipping clear",
                    {{"target", "game"}, {"channel", label}});
    }
  }

  // 21. Ready; the guard releases the lock after this last event.
  emit_status(app, state::event(channel, st::Ready{m.version}));
  return {};
}

// ---- status --------------------------------------------------------------------------------

Result<GameStatusEvent> compute_status(const Ctx& ctx, Channel channel) {
  const std::string label = channel_label(channel);
  TRY(fs::path root, paths::install_root_for(channel));
  TRY(std::optional<Manifest> installed, install::installed(root));

  auto token = cdn_token::for_channel(*ctx.app, ctx.services->access_token, channel);
  if (!token)
    logging::warn(kTarget, "cdn token unavailable", {{"target", "game"}, {"channel", label}, {"error", token.error().chain()}});
  const CdnToken* tok = token && *token ? &**token : nullptr;

  auto fetched = install::fetch_and_verify_manifest_for(channel, tok);
  if (!fetched)
    logging::warn(kTarget, "manifest fetch failed", {{"target", "game"}, {"channel", label}, {"error", fetched.error().chain()}});

  GameStatusEvent e = state::event(channel, st::Unknown{});
  if (!fetched) {
    e.manifestOffline = true;
    if (installed)
      e.state = st::Ready{installed->version};
    else
      e.state = st::Error{"manifest-unreachable"};
    return e;
  }
  const Manifest& m = fetched->manifest;
  if (installed && installed->version == m.version) {
    e.state = st::Ready{m.version};
    return e;
  }
  install::InstallPlan plan = install::plan_install(root, m);
  GameProgress p;
  p.bytesTotal = plan.bytes;
  p.chunksTotal = plan.count;
  e.progress = p;
  if (installed) {
    e.state = st::Update{installed->version, m.version, plan.bytes};
  } else {
    logging::info(kTarget, "not installed; clean install ready",
                  {{"target", "game"}, {"channel", label}, {"version", m.version}, {"objects", plan.count},
                   {"bytes", plan.bytes}});
    e.state = st::NotInstalled{};
  }
  return e;
}

namespace {

void auto_update(Ctx ctx, Channel channel) {
  sys::runtime::spawn_detached([ctx = std::move(ctx), channel] {
    auto r = run_install(ctx, channel);
    if (!r) {
      logging::warn(kTarget, "auto-update install failed",
                    {{"target", "game"}, {"channel", channel.label()}, {"error", r.error().chain()}});
      emit_status(*ctx.app, state::event(channel, st::Error{r.error().message()}));
    }
  });
}

}  // namespace

GameStatusEvent refresh_status(const Ctx& ctx, Channel channel) {
  const std::string label = channel_label(channel);
  GameStatusEvent e;
  if (auto r = compute_status(ctx, channel)) {
    e = std::move(*r);
  } else {
    logging::warn(kTarget, "compute_status failed", {{"target", "game"}, {"channel", label}, {"error", r.error().chain()}});
    e = state::event(channel, st::Error{r.error().message()});
  }
  emit_status(*ctx.app, e);

  auto lock = ctx.services->install_locks->for_channel(channel);
  InstallLock::Guard probe = InstallLock::try_acquire(lock);
  if (!probe.owns()) {
    logging::info(kTarget, "install already running; not spawning an auto-update", {{"target", "game"}, {"channel", label}});
    return e;
  }
  probe.release();
  if (std::holds_alternative<st::Update>(e.state) && ctx.services->settings->snapshot().updates.auto_update_game)
    auto_update(ctx, channel);
  return e;
}

// ---- commands ------------------------------------------------------------------------------

::commands::Reply game_install(const Ctx& ctx, std::optional<std::string> channel_text) {
  Channel channel = Channel::parse(channel_text);
  auto r = run_install(ctx, channel);
  if (!r) {
    logging::warn(kTarget, "install failed", {{"target", "game"}, {"channel", channel.label()}, {"error", r.error().chain()}});
    emit_status(*ctx.app, state::event(channel, st::Error{r.error().message()}));
    return ::commands::err(r.error().message());
  }
  return ::commands::ok();
}

::commands::Reply game_status(const Ctx& ctx, std::optional<std::string> channel_text) {
  return ::commands::ok(refresh_status(ctx, Channel::parse(channel_text)).to_json());
}

::commands::Reply game_verify(const Ctx& ctx, std::optional<std::string> channel_text) {
  Channel channel = Channel::parse(channel_text);
  const std::string label = channel_label(channel);
  auto lock = ctx.services->install_locks->for_channel(channel);
  InstallLock::Guard guard = InstallLock::acquire(lock);

  auto root = paths::install_root_for(channel);
  if (!root) return ::commands::err(root.error().message());
  auto installed = install::installed(*root);
  if (!installed) return ::commands::err(installed.error().message());
  if (!*installed) return ::commands::err("no installed manifest");
  const Manifest& m = **installed;

  emit_status(*ctx.app, state::event(channel, st::Verifying{}));
  auto report = verify::verify_install(*root, m, Platform::Macos);
  if (!report) return ::commands::err(report.error().message());
  const uint32_t mismatches = static_cast<uint32_t>(std::min<size_t>(report->mismatches.size(), UINT32_MAX));
  logging::info(kTarget, "verify complete",
                {{"target", "game"}, {"channel", label}, {"checked", report->checked}, {"mismatches", mismatches}});
  if (mismatches > 0)
    emit_status(*ctx.app, state::event(channel, st::Error{fmt::format(
                                                    "{} file(s) tampered. Click Repair to redownload.", mismatches)}));
  else
    emit_status(*ctx.app, state::event(channel, st::Ready{m.version}));
  Json answer = Json::object();
  answer["checked"] = report->checked;
  answer["mismatches"] = mismatches;
  return ::commands::ok(std::move(answer));
}

::commands::Reply game_uninstall(const Ctx& ctx, std::optional<std::string> channel_text) {
  Channel channel = Channel::parse(channel_text);
  auto root = paths::install_root_for(channel);
  if (!root) return ::commands::err(root.error().message());
  // Never at the same time as an install run or a verification of this channel.
  auto lock = ctx.services->install_locks->for_channel(channel);
  InstallLock::Guard guard = InstallLock::acquire(lock);
  if (auto r = uninstall::remove_installation(*root); !r) return ::commands::err(r.error().message());
  logging::info(kTarget, "game uninstalled", {{"target", "game"}, {"channel", channel.label()}, {"root", root->string()}});
  emit_status(*ctx.app, state::event(channel, st::NotInstalled{}));
  return ::commands::ok();
}

::commands::Reply game_install_root(std::optional<std::string> channel_text) {
  Channel channel = Channel::parse(channel_text);
  auto root = paths::install_root_for(channel);
  if (!root) return ::commands::err(root.error().message());
  auto installed = install::installed(*root);
  Json answer = Json::object();
  // Bytes that are not UTF-8 become U+FFFD in the text the pages see.
  answer["root"] = lossy_utf8(root->native());
  answer["installed"] = installed && installed->has_value();
  return ::commands::ok(std::move(answer));
}

}  // namespace game::commands
