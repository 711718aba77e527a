/*
 * Answers the launcher pages' requests about the game on disk and sends status records as things
 * change. Status flows from the installed version, the CDN token and the published manifest into
 * one record, which is emitted and may then set off a detached update. Verifying and uninstalling
 * first take the channel's in-process lock, then the root's lock across launcher processes; keep
 * that order in new code that needs both. Failures go to the pages as the short message, while the
 * log gets the whole error chain where a record is written.
 */
#include "game/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "game/cdn_token.hpp"
#include "game/file_index.hpp"
#include "game/install.hpp"
#include "game/install_root.hpp"
#include "game/install_run.hpp"
#include "game/manifest_fetch.hpp"
#include "game/uninstall.hpp"
#include "game/verify.hpp"
#include "logging/logging.hpp"
#include "settings/store.hpp"
#include "sys/app_handle.hpp"
#include "sys/runtime.hpp"

namespace game::commands {

namespace {

using common::Error;
using common::Result;
using manifest::Manifest;
using manifest::Platform;
using Json = nlohmann::ordered_json;
namespace st = game::state::kind;
namespace fs = std::filesystem;

constexpr logging::Logger log{"brivane_launcher_lib::game::commands", "game"};

std::string channel_label(Channel c) { return std::string(c.label()); }

}  // namespace

void emit_status(sys::AppHandle& app, const GameStatusEvent& event) {
  auto r = app.emit(state::kStatusEvent, event.to_json());
  if (!r) log.warn("failed to emit status", {{"error", r.error().chain()}});
}

// ---- status --------------------------------------------------------------------------------

Result<GameStatusEvent> compute_status(const Ctx& ctx, Channel channel) {
  // Only a root path or installed version that can't be read ends this with an error. A missing
  // token or manifest still yields a record, so an installed game stays visible offline.
  const std::string label = channel_label(channel);
  TRY(fs::path root, paths::install_root_for(channel));
  TRY(std::optional<std::string> installed, file_index::installed_version(root));

  auto token = cdn_token::for_channel(*ctx.app, ctx.services->access_token, channel);
  if (!token) log.warn("cdn token unavailable", {{"channel", label}, {"error", token.error().chain()}});
  // A failed token fetch and a channel that needs no token both become null here, and the manifest
  // is then tried without one. The pointer looks into `token`, which must therefore outlive the
  // fetch.
  const CdnToken* tok = token && *token ? &**token : nullptr;

  auto fetched = manifest_fetch::fetch_and_verify_manifest_for(channel, tok);
  if (!fetched) log.warn("manifest fetch failed", {{"channel", label}, {"error", fetched.error().chain()}});

  // Unknown is a placeholder; each path below replaces it before returning.
  GameStatusEvent e = state::event(channel, st::Unknown{});
  if (!fetched) {
    // This flag is what tells a Ready that could not be compared with the published version from a
    // confirmed one.
    e.manifestOffline = true;
    if (installed)
      e.state = st::Ready{*installed};
    else
      e.state = st::Error{"manifest-unreachable"};
    return e;
  }
  const Manifest& m = fetched->manifest;
  // Versions are compared for equality, not order: with 1.5 installed and 1.4 published, the
  // result is Update to 1.4.
  if (installed && *installed == m.version) {
    e.state = st::Ready{m.version};
    return e;
  }
  // The plan supplies the totals for an update and a clean install alike. Nothing is downloaded
  // here.
  install::InstallPlan plan = install::plan_install(root, m);
  GameProgress p;
  p.bytesTotal = plan.bytes;
  p.chunksTotal = plan.count;
  e.progress = p;
  if (installed) {
    e.state = st::Update{*installed, m.version, plan.bytes};
  } else {
    log.info("not installed; clean install ready",
             {{"channel", label}, {"version", m.version}, {"objects", plan.count}, {"bytes", plan.bytes}});
    e.state = st::NotInstalled{};
  }
  return e;
}

namespace {

// The context is taken by value and moved into the task, so its shared pointers keep the app
// handle and services alive after the caller returns. Nobody awaits the task, so a failure has to
// be logged and emitted inside it.
void auto_update(Ctx ctx, Channel channel) {
  sys::runtime::spawn_detached([ctx = std::move(ctx), channel] {
    auto r = run_install(ctx, channel);
    if (!r) {
      log.warn("auto-update install failed", {{"channel", channel.label()}, {"error", r.error().chain()}});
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
    log.warn("compute_status failed", {{"channel", label}, {"error", r.error().chain()}});
    e = state::event(channel, st::Error{r.error().message()});
  }
  // Sent before any update is started, so the pages see this record ahead of those from the new
  // run.
  emit_status(*ctx.app, e);

  auto lock = ctx.services->install_locks->for_channel(channel);
  // The lock is only tried, never waited for: a status request must not hang behind a long
  // install.
  InstallLock::Guard probe = InstallLock::try_acquire(lock);
  if (!probe.owns()) {
    log.info("install already running; not spawning an auto-update", {{"channel", label}});
    return e;
  }
  // The probe only tests that the lock is free and reserves nothing, so another run may still take
  // it before the update begins.
  probe.release();
  // Only Update starts a run; NotInstalled never does, so a first install needs an explicit
  // request.
  if (std::holds_alternative<st::Update>(e.state) && ctx.services->settings->snapshot().updates.auto_update_game)
    auto_update(ctx, channel);
  return e;
}

// ---- commands ------------------------------------------------------------------------------

::commands::Reply game_install(const Ctx& ctx, std::optional<std::string> channel_text) {
  Channel channel = Channel::parse(channel_text);
  auto r = run_install(ctx, channel);
  if (!r) {
    log.warn("install failed", {{"channel", channel.label()}, {"error", r.error().chain()}});
    // The reply reaches only the caller, so the error is emitted as well for whatever listens to
    // status records.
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
  // Held until the function returns, so the files are not changed by a run holding this lock while
  // they are hashed.
  InstallLock::Guard guard = InstallLock::acquire(lock);

  auto root = paths::install_root_for(channel);
  if (!root) return ::commands::err(root.error().message());
  if (!install::has_installed(*root)) return ::commands::err("no installed manifest");
  // Something is installed: wait for any run of another launcher process, then read it once.
  auto root_lock = install_root::RootLock::acquire(*root, /*create_root=*/false);
  if (!root_lock) return ::commands::err(root_lock.error().message());
  auto installed = file_index::load(*root);
  if (!installed) return ::commands::err(installed.error().message());
  // Checked again although something was installed above: another process may have removed it
  // while this one waited for the root lock.
  if (!*installed) return ::commands::err("no installed manifest");

  emit_status(*ctx.app, state::event(channel, st::Verifying{}));
  auto report = verify::verify_files(*root, (*installed)->entries());
  if (!report) return ::commands::err(report.error().message());
  // Clamped before narrowing: 4294967301 mismatches would otherwise wrap to 5, and 4294967296 to
  // 0, which would read as a clean result.
  const uint32_t mismatches = static_cast<uint32_t>(std::min<size_t>(report->mismatches.size(), UINT32_MAX));
  log.info("verify complete", {{"channel", label}, {"checked", report->checked}, {"mismatches", mismatches}});
  // Mismatches are a finding, not a failed command: the status record turns to Error, yet the
  // reply is still ok and carries the counts.
  if (mismatches > 0)
    emit_status(*ctx.app,
                state::event(channel,
                             st::Error{fmt::format("{} file(s) tampered. Click Repair to redownload.", mismatches)}));
  else
    emit_status(*ctx.app, state::event(channel, st::Ready{(*installed)->version()}));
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
  // And never at the same time as one of another launcher process.
  auto root_lock = install_root::RootLock::acquire(*root, /*create_root=*/false);
  if (!root_lock) return ::commands::err(root_lock.error().message());
  if (auto r = uninstall::remove_installation(*root); !r) return ::commands::err(r.error().message());
  log.info("game uninstalled", {{"channel", channel.label()}, {"root", root->string()}});
  // Reached only once removal has succeeded; after an error the pages keep their earlier status.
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
  answer["root"] = common::text::lossy(root->native());
  // A failed read counts as not installed here, rather than failing the whole answer. No lock is
  // taken, so the value may change during a run.
  answer["installed"] = installed && installed->has_value();
  return ::commands::ok(std::move(answer));
}

// ---- the registry entries ----------------------------------------------------------------

namespace {

using ::commands::Args;
using ::commands::Kind;
using ::commands::Reply;

// Reads the argument "channel" (optional text; absent or null is none, any other type is
// refused) and runs the body with the call's context.
template <class Body>
::commands::Body with_channel(std::shared_ptr<const Services> services, Body body) {
  // Services and body are captured by value because the returned function outlives this call
  // inside the registry.
  return [services, body](const ::commands::Context& c, const Args& a) -> Reply {
    auto channel = a.optional_text("channel");
    if (!channel) return ::commands::err(channel.error());
    return body(Ctx{c.app, services}, std::move(*channel));
  };
}

}  // namespace

void register_commands(::commands::Registry& registry, Services services) {
  // One immutable copy is shared by the five entries, so they use the same install locks and
  // settings.
  auto s = std::make_shared<const Services>(std::move(services));
  // The lambda drops the context, which game_install_root does not take. This entry runs at once
  // since it neither waits for a lock nor uses the network; the others can block and run as tasks.
  registry.add("game_install_root", Kind::AtOnce, with_channel(s, [](const Ctx&, std::optional<std::string> ch) {
                 return game_install_root(std::move(ch));
               }));
  registry.add("game_install", Kind::Task, with_channel(s, game_install));
  registry.add("game_status", Kind::Task, with_channel(s, game_status));
  registry.add("game_verify", Kind::Task, with_channel(s, game_verify));
  registry.add("game_uninstall", Kind::Task, with_channel(s, game_uninstall));
}

}  // namespace game::commands
