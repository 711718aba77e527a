/*
 * Takes a launch through a row of checks, each of which can end it with an error, and then through
 * the start of the client itself. `play` sets the order, and the TRY macros pass the first failure
 * up to its caller. Ownership of the allocated instance is the thread to follow: `InstanceHold`
 * frees it on every early return, and once the client has started that duty passes to the
 * child-wait task.
 */
#include "gamelink/launch.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/process.hpp"
#include "game/config_custom.hpp"
#include "game/install.hpp"
#include "game/install_run.hpp"
#include "game/paths.hpp"
#include "game/state.hpp"
#include "game/verify.hpp"
#include "http/client.hpp"
#include "logging/logging.hpp"
#include "settings/store.hpp"
#include "sys/app_handle.hpp"
#include "sys/environment.hpp"
#include "sys/runtime.hpp"

namespace gamelink::launch {

namespace {

namespace fs = std::filesystem;
namespace st = game::state::kind;
using common::Result;
using common::Status;
using sys::Channel;

constexpr logging::Logger log{"brivane_launcher_lib::game::launch", "game"};
constexpr logging::Logger settings_log = log.for_area("settings");

// The placeholder takes the refresh error's message. It is filled through fmt::runtime, so the
// compiler does not check it against its argument.
constexpr std::string_view kSessionCheckFailed = "Impossible de vérifier ta session ({}). Réessaie dans un instant.";
constexpr std::string_view kSessionExpired = "Ta session a expiré. Reconnecte-toi dans le launcher.";
constexpr std::string_view kStillMismatched = "Game files are still mismatched after repair.";
constexpr std::string_view kAlreadyRunning =
    "Une instance de jeu est déjà en cours. Active le mode multi-instance pour en lancer une autre.";

// Sent straight to the pages; a failure to send is of no consequence to the launch.
void send_status(sys::AppHandle& app, Channel channel, game::GameState state) {
  (void)app.emit(game::state::kStatusEvent, game::state::event(channel, std::move(state)).to_json());
}

// Both refusals in `play` end here, so the page's status and the returned error carry the same
// text.
Status refuse_second_instance(sys::AppHandle& app, Channel channel) {
  log.warn("second instance refused (multi-off)", {{"channel", channel.label()}});
  send_status(app, channel, st::Error{std::string(kAlreadyRunning)});
  return common::fail(std::string(kAlreadyRunning));
}

// The session must give a fresh access token (the token itself is not needed here).
Status check_session(const Deps& deps, sys::AppHandle& app) {
  auth::AccessTokenResult token = deps.game->access_token(app);
  if (!token) return common::fail(fmt::format(fmt::runtime(kSessionCheckFailed), token.error().message()));
  // A refresh that succeeds with no token means there is no session, so the player is told to log
  // in again, not to retry.
  if (!*token) return common::fail(std::string(kSessionExpired));
  return {};
}

// DofusInvoker.swf checked, and repaired by one install run when it differs.
Status ensure_main_file(const std::shared_ptr<sys::AppHandle>& app, const Deps& deps, Channel channel,
                        const fs::path& root) {
  // The steady clock keeps a change of the system time out of the figure, which covers reading the
  // manifest as well as the check.
  auto started = std::chrono::steady_clock::now();
  // There are three outcomes: an error ends the launch without a repair, true lets it go on, and
  // only false leads to the install run.
  TRY(bool ok, integrity_check(root));
  if (ok) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    log.info("DofusInvoker.swf integrity ok", {{"elapsed_ms", static_cast<int64_t>(ms.count())}});
    return {};
  }
  log.warn("DofusInvoker.swf hash mismatch — auto-repairing");
  if (auto r = game::commands::run_install(game::commands::Ctx{app, deps.game}, channel); !r)
    return common::fail(fmt::format("auto-repair failed: {}", r.error().message()));
  // The file is checked anew after the install run, and a second mismatch is final, so a launch
  // repairs at most once.
  TRY(bool repaired, integrity_check(root));
  if (!repaired) {
    send_status(*app, channel, st::Error{std::string(kStillMismatched)});
    return common::fail(std::string(kStillMismatched));
  }
  log.info("DofusInvoker.swf repaired");
  return {};
}

// A failed write is only logged, and the launch goes on with whatever file is there.
void refresh_config_custom(const fs::path& root, Channel channel, const std::string& language) {
  if (auto w = game::write_game_config_custom_at(root, language); !w)
    settings_log.warn("pre-launch config-custom.xml refresh failed",
                      {{"channel", channel.label()}, {"error", w.error().chain()}});
  else
    settings_log.info("pre-launch config-custom.xml verified", {{"channel", channel.label()}, {"lang", language}});
}

// Releases the instance unless the launch got as far as the child-wait task.
class InstanceHold {
 public:
  // Copying is ruled out because two holds would release the same id twice, and the second release
  // could hit a new instance that had been given that id.
  InstanceHold(std::shared_ptr<InstanceTable> table, uint32_t id) : table_(std::move(table)), id_(id) {}
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;
  ~InstanceHold() {
    if (table_) table_->release(id_);
  }
  // Dropping the pointer disarms the destructor.
  void keep() { table_.reset(); }

 private:
  std::shared_ptr<InstanceTable> table_;
  uint32_t id_;
};

Result<common::process::Child> start_client(const fs::path& exe, uint16_t port, uint32_t instance_id) {
  common::process::Spec spec;
  spec.program = exe;
  spec.args = game_arguments(port, instance_id);
  spec.env = sys::environment::snapshot().entries();
  // The client gets the entries of the launcher's environment snapshot, and it starts in the
  // directory of its own executable.
  spec.cwd = exe.parent_path();
  spec.in = common::process::Stream::Inherit;
  spec.out = common::process::Stream::Inherit;
  spec.err = common::process::Stream::Inherit;
  spec.detached = true;
  return common::process::spawn(spec);
}

// Follows one game client to its end, then frees its instance, brings "main" back and
// recomputes the channel's status (which may start an automatic update).
void spawn_child_wait(std::shared_ptr<sys::AppHandle> app, const Deps& deps, Channel channel, uint32_t instance_id,
                      common::process::Child child) {
  // Shared ownership keeps the closure copyable and lets the lambda, which is not mutable, still
  // call wait on the child.
  auto held = std::make_shared<common::process::Child>(std::move(child));
  // The shared pointers are captured one by one because `deps` is a reference that may be gone
  // when the client exits.
  sys::runtime::spawn_detached([app, game = deps.game, instances = deps.instances, channel, instance_id, held] {
    const int64_t pid = held->pid() > 0 ? held->pid() : 0;
    if (auto exit = held->wait()) {
      // A client ended by a signal is logged as -1 in place of its exit code.
      int code = exit->signal != 0 ? -1 : exit->code;
      log.info("game exited", {{"pid", pid}, {"code", code}});
    } else {
      log.warn("wait on child failed", {{"error", exit.error().chain()}});
    }
    // Runs even when the wait failed; an entry left behind would make `allocate_sole` refuse the
    // channel from then on.
    instances->release(instance_id);
    app->show_main_window();
    (void)game::commands::refresh_status(game::commands::Ctx{app, game}, channel);
  });
}

}  // namespace

fs::path dofus_exe(const fs::path& install_root) { return install_root / "Dofus.app" / "Contents" / "MacOS" / "Dofus"; }

Result<bool> integrity_check(const fs::path& install_root) {
  TRY(std::optional<manifest::Manifest> installed, game::install::installed(install_root));
  // A missing manifest is an error, not false, so `ensure_main_file` does not take it for a
  // mismatch and start a repair.
  if (!installed) return common::fail("integrity_check called with no installed manifest");
  return game::verify::verify_single_file(install_root, *installed, manifest::Platform::Macos, "DofusInvoker.swf");
}

// The instance id is what `HandlerCtx::connect` looks up: port 5000 and id 0 give "--port=5000"
// and "--instanceId=0".
std::vector<std::string> game_arguments(uint16_t port, uint32_t instance_id) {
  return {fmt::format("--port={}", port),
          "--gameName=tessaven",
          "--gameRelease=main",
          fmt::format("--instanceId={}", instance_id),
          fmt::format("--hash={}", kLaunchHash),
          "--canLogin=true"};
}

bool multi_instance_enabled() {
  auto v = sys::environment::get_unicode("BRIVANE_MULTI_INSTANCE");
  if (!v) return false;
  if (*v == "1") return true;
  // The length is settled first, so the loop stays inside both texts; "TRUE" passes, "true " with
  // a space does not.
  if (v->size() != 4) return false;
  // The cast matters because tolower is undefined for negative char values.
  for (size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>((*v)[i])) != "true"[i]) return false;
  return true;
}

Status play(const std::shared_ptr<sys::AppHandle>& app, const Deps& deps, Channel channel) {
  // The session comes first, so an expired one ends the launch before any hashing or repair.
  TRY_STATUS(check_session(deps, *app));
  TRY(fs::path root, game::paths::install_root_for(channel));
  TRY_STATUS(ensure_main_file(app, deps, channel, root));

  const bool multi = multi_instance_enabled();
  const std::string label(channel.label());
  // This early look spares a running client the rewrite of its config file below; the decision
  // that counts is made with the allocation.
  if (!multi && deps.instances->count_for_channel(label) != 0) return refuse_second_instance(*app, channel);

  // One reading serves both the config file and the instance, so the link's "language" answer
  // matches what was written at launch.
  const std::string language = deps.game->settings->snapshot().general.language;
  std::optional<auth::LauncherUser> user = deps.session->with([](auth::AuthState& s) { return s.user; });
  if (!user) return common::fail("play() invoked without a logged-in user");

  refresh_config_custom(root, channel, language);

  InstanceOwner owner{user->id, user->login, user->nickname, language, label};
  // Checked again together with the allocation: another launch of the channel may have
  // allocated since the count above.
  std::optional<Allocated> allocated = multi ? std::optional<Allocated>(deps.instances->allocate(std::move(owner)))
                                             : deps.instances->allocate_sole(std::move(owner));
  if (!allocated) return refuse_second_instance(*app, channel);
  // Declared right after the allocation, so a port of 0, a missing executable or a failed spawn
  // all give the id back.
  InstanceHold hold(deps.instances, allocated->id);

  // Zero means no listener: the link's start task stores the port once it is up and puts 0 back
  // when the listener ends.
  const uint16_t port = deps.game_link_port->load();
  if (port == 0) return common::fail("Game link server isn't running yet");

  fs::path exe = dofus_exe(root);
  std::error_code ec;
  // With `ec`, a file system error yields false instead of an exception and ends in the same
  // message as a missing file.
  if (!fs::exists(exe, ec)) return common::failf("game executable not found at {}", exe.string());

  log.info("spawning game",
           {{"exe", exe.string()}, {"instance_id", allocated->id}, {"game_link_port", port}, {"login", user->login}});
  TRY(common::process::Child child, start_client(exe, port, allocated->id));
  // Must follow the successful spawn: any earlier and a failed start would leave the instance in
  // the table.
  hold.keep();

  // The client runs from here on: a manifest that cannot be read now only leaves the version
  // blank, and the child-wait task still frees the instance.
  std::string version;
  // An absent manifest leaves the version blank without a log line; only a failed read is logged.
  if (auto m = game::install::installed(root); m && *m)
    version = (*m)->version;
  else if (!m)
    log.warn("installed manifest unreadable after the game started",
             {{"channel", label}, {"error", m.error().chain()}});
  // Sent before the child-wait task exists, so that for a client that exits at once "running"
  // cannot arrive after the status that task recomputes.
  send_status(*app, channel, st::Running{version, allocated->id});
  http::spawn_health_ping();
  spawn_child_wait(app, deps, channel, allocated->id, std::move(child));
  return {};
}

}  // namespace gamelink::launch
