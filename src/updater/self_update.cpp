/*
 * Finds a newer launcher release, installs it, and keeps a timer doing the checks. A check reads
 * the minimum version, then the feed, writes the outcome into the shared UpdaterState and sends
 * the copy that mutate returned, so an event carries the status its own change produced. The first
 * background check may start install_now as a separate task; that call asks the feed again,
 * downloads with progress and asks for a restart. InstallSlot keeps installs from overlapping,
 * while the status's installing flag makes a new check step aside.
 */
#include "updater/self_update.hpp"

#include <unistd.h>

#include <condition_variable>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/numeric.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "sys/app_handle.hpp"
#include "sys/environment.hpp"
#include "sys/runtime.hpp"

namespace updater {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::updater", "updater"};

// Why `s` is not an absolute address with a host, or none: a scheme (a letter, then letters,
// digits, "+", "-" or "."), ":", "//", a host that is not empty (after any "user@" and before
// any ":port"), with no blank or control character anywhere.
std::optional<std::string> refuse_absolute_url(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return "a blank or control character";
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The first colon ends the scheme: "localhost:8080/x" passes as scheme "localhost" and is then
  // refused as "empty host", because "8080/x" does not start with "//".
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos || !alpha(s[0])) return "relative URL without a base";
  for (size_t i = 1; i < colon; ++i) {
    char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "invalid scheme";
  }
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return "empty host";
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // Brackets keep an IPv6 address's own colons from being taken for the port's: "me@[::1]:8443"
  // gives "[::1]". Without a closing "]", npos + 1 wraps to 0, so the host is empty and refused.
  std::string_view host = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                     : authority.substr(0, authority.find(':'));
  if (host.empty()) return "empty host";
  return std::nullopt;
}

void emit_available(sys::AppHandle& app, const UpdaterStatus& status) {
  (void)app.emit(kUpdateAvailableEvent, status.to_json());
}

// Holds the one-install-at-a-time flag for the length of an install.
class InstallSlot {
 public:
  // exchange answers the old value, so only the caller that found false holds the slot. The
  // destructor clears the flag for that holder alone; a refused second call must not free the
  // running install's slot.
  explicit InstallSlot(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~InstallSlot() {
    if (held_) flag_.store(false);
  }
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
};

}  // namespace

// state_ is declared before config_ and so initialised first: current_version is read before
// config is moved from.
SelfUpdate::SelfUpdate(Config config)
    : state_(std::make_shared<UpdaterState>(config.current_version)), config_(std::move(config)) {}

common::Result<Client> updater_handle(const Config& config) {
  // The override first: a bad address is reported as such whatever else is wrong.
  Config c = config;
  if (auto raw = sys::environment::get_unicode("BRIVANE_UPDATER_URL")) {
    std::string_view url = common::text::trim_unicode(*raw);
    if (!url.empty()) {
      if (auto why = refuse_absolute_url(url)) return common::failf("BRIVANE_UPDATER_URL invalid: {}", *why);
      if (auto why = refuse_update_url(url)) return common::failf("BRIVANE_UPDATER_URL rejected: {}", *why);
      c.endpoints = {std::string(url)};
    }
  }
  auto built = Client::build(std::move(c));
  if (!built) return common::failf("updater plugin: {}", built.error().chain());
  return built;
}

http::ApiResult<MinVersionResponse> fetch_min_version() {
  return http::get_json_as<MinVersionResponse>(kMinVersionPath, std::nullopt,
                                               [](const http::Json& v) -> common::Result<MinVersionResponse> {
                                                 if (!v.is_object())
                                                   return common::fail(common::json::invalid_type(v, "a map"));
                                                 MinVersionResponse r;
                                                 // An absent or null minVersion is a valid answer
                                                 // meaning no minimum; another type is an error.
                                                 auto it = v.find("minVersion");
                                                 if (it == v.end() || it->is_null()) return r;
                                                 if (!it->is_string())
                                                   return common::fail(common::json::invalid_type(*it, "a string"));
                                                 r.min_version = it->get<std::string>();
                                                 return r;
                                               });
}

void emit_status(sys::AppHandle& app, const UpdaterStatus& status) {
  (void)app.emit(kUpdateStatusEvent, status.to_json());
}

common::Status SelfUpdate::check_once(const std::shared_ptr<sys::AppHandle>& app, bool is_boot) {
  if (state_->copy().installing) return {};
  const std::string current = config_.current_version;

  // Stays empty when the fetch fails as well as when the server sets no minimum; either way the
  // feed is still checked and no violation is reported.
  std::optional<std::string> minimum;
  if (auto min = fetch_min_version())
    minimum = min->min_version;
  else
    log.warn("min-version fetch failed", {{"error", min.error().display()}});

  TRY(Client client, updater_handle(config_));
  auto offered = client.check();
  if (!offered) {
    std::string msg = offered.error().chain();
    // Only the error changes, so a release found by an earlier check stays in the status.
    UpdaterStatus s = state_->mutate([&](UpdaterStatus& u) { u.error = fmt::format("update check failed: {}", msg); });
    log.warn("check failed", {{"error", msg}});
    emit_status(*app, s);
    return common::failf("update check: {}", msg);
  }

  const bool violation = minimum && version_lt(current, *minimum);
  const bool can_install = can_self_update(config_);
  if (!*offered) {
    // Clears what an earlier check may have found, since the feed no longer offers it. The error
    // is rewritten too, which removes an old "update check failed" text.
    UpdaterStatus s = state_->mutate([&](UpdaterStatus& u) {
      u.available_version.reset();
      u.notes.reset();
      u.min_version_violation = violation;
      u.auto_installing = false;
      u.error = violation ? std::optional<std::string>(kMinVersionRefusal) : std::nullopt;
      u.can_self_update = can_install;
    });
    log.info("no update", {{"current", current}, {"min_violation", violation}});
    emit_status(*app, s);
    return {};
  }

  const Release& release = **offered;
  // A launcher that cannot replace itself installs nothing: below the minimum it is refused
  // as when nothing is offered, since only a new installation by hand can help.
  const bool auto_install = is_boot && can_install;
  UpdaterStatus s = state_->mutate([&](UpdaterStatus& u) {
    u.available_version = release.version;
    u.notes = release.notes;
    u.min_version_violation = violation;
    u.auto_installing = auto_install;
    // Below the minimum, the refusal is shown only if can_install is false; otherwise the offered
    // release is the remedy and the error is cleared.
    u.error = violation && !can_install ? std::optional<std::string>(kMinVersionRefusal) : std::nullopt;
    u.can_self_update = can_install;
  });
  log.info("update available",
           {{"current", current}, {"available", release.version}, {"is_boot", is_boot}, {"min_violation", violation}});
  if (!can_install)
    log.info("this launcher cannot update itself: it is not in its own application folder",
             {{"app_dir", config_.app_dir.string()}});
  emit_available(*app, s);
  emit_status(*app, s);
  if (auto_install) {
    // The auto-install runs on its own; the check does not wait for it.
    sys::runtime::spawn_detached([self = shared_from_this(), app] {
      // The captured shared pointers keep both objects alive after the check returns. Once
      // install_now holds the slot, it reports its own failures in the status, so the result is
      // only logged here.
      if (auto r = self->install_now(*app); !r) log.warn("auto-install failed", {{"error", r.error().message()}});
    });
  }
  return {};
}

common::Status SelfUpdate::install_now(sys::AppHandle& app) {
  // Declared first so that it is released last, on every return path. A refused call returns
  // before the status is touched, leaving the running install's progress intact.
  InstallSlot slot(installing_);
  if (!slot.held()) return common::fail("an update install is already running");

  UpdaterStatus started = state_->mutate([](UpdaterStatus& u) {
    u.installing = true;
    u.bytes_done = 0;
    u.bytes_total.reset();
    u.error.reset();
  });
  emit_status(app, started);

  // The failure's text for the status and the log, and the text answered.
  auto failed = [&](const std::string& message, std::string answered) -> common::Status {
    // Status and caller get different texts: if install fails with "disk full", the status says
    // "install failed: disk full" and the caller gets "install: disk full". Clearing installing
    // lets later checks run again.
    UpdaterStatus s = state_->mutate([&](UpdaterStatus& u) {
      u.auto_installing = false;
      u.installing = false;
      u.error = fmt::format("install failed: {}", message);
    });
    log.warn("install failed", {{"error", message}});
    emit_status(app, s);
    return common::fail(std::move(answered));
  };

  auto client = updater_handle(config_);
  if (!client) return failed(client.error().message(), client.error().message());
  auto offered = client->check();
  if (!offered) {
    std::string text = fmt::format("update check: {}", offered.error().chain());
    return failed(text, text);
  }
  if (!*offered) return failed("no update available", "no update available");

  auto on_piece = [&](uint64_t piece, std::optional<uint64_t> announced) {
    UpdaterStatus s = state_->mutate([&](UpdaterStatus& u) {
      // Each piece is an increment, not a running total: pieces of 4096 and 1000 bytes leave
      // bytes_done at 5096. The first announced size is kept for the rest of the download.
      u.bytes_done = common::saturating_add<uint64_t>(u.bytes_done, piece);
      if (!u.bytes_total) u.bytes_total = announced;
    });
    emit_status(app, s);
  };
  if (auto installed = install(*client, **offered, on_piece); !installed) {
    std::string msg = installed.error().chain();
    return failed(msg, fmt::format("install: {}", msg));
  }

  UpdaterStatus done = state_->mutate([](UpdaterStatus& u) {
    u.installing = false;
    u.finished = true;
  });
  log.info("update installed; restarting");
  // Sent before the restart is requested, so the pages can be told of the finished install while
  // this process still runs.
  emit_status(app, done);
  app.restart();
  return {};
}

common::Status SelfUpdate::install(const Client& client, const Release& release, const Progress& progress) const {
  // Tested before install_release is called, so nothing is downloaded without a folder to replace.
  // The fetch callback below holds references and is valid only during that call.
  if (config_.app_dir.empty()) return common::fail("no application folder is known to update");
  auto fetch = [&](const std::filesystem::path& file, uint64_t max_bytes) {
    return client.download(release.url, file, progress, max_bytes);
  };
  return install::install_release(release, client.key(), config_.app_dir, fetch, config_.limits, config_.program_name);
}

// Each check schedules the next when it ends, so checks of the checker never overlap.
struct BackgroundChecker::Loop : std::enable_shared_from_this<Loop> {
  std::shared_ptr<SelfUpdate> self;
  std::shared_ptr<sys::AppHandle> app;
  CheckerTiming timing;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool checking = false;

  void run(bool is_boot) {
    {
      // Testing stopped and setting checking under one lock leaves stop() two cases: it comes
      // first and this check never begins, or it sees checking and waits.
      std::lock_guard l(mu);
      if (stopped) return;
      checking = true;
    }
    // Runs without the lock, since a check waits on the network and stop() needs the mutex to set
    // its flag. A failed check is logged and does not end the cycle.
    if (auto r = self->check_once(app, is_boot); !r)
      log.warn(is_boot ? "boot check failed" : "periodic check failed", {{"error", r.error().message()}});
    std::lock_guard l(mu);
    checking = false;
    cv.notify_all();
    // The period counts from here: with 7200 s and a check lasting 5 s, checks start 7205 s apart.
    // The timer's shared pointer keeps the loop alive between checks.
    if (!stopped) sys::runtime::after(timing.period, [loop = shared_from_this()] { loop->run(false); });
  }

  // Must not be called from inside a check, which would then wait for itself. A timer still
  // pending finds stopped set and returns without scheduling another. An install already started
  // by the boot check is not waited for.
  void stop() {
    std::unique_lock l(mu);
    stopped = true;
    cv.wait(l, [this] { return !checking; });
  }
};

void BackgroundChecker::stop() const { loop_->stop(); }

BackgroundChecker spawn_background_checker(std::shared_ptr<SelfUpdate> self, std::shared_ptr<sys::AppHandle> app,
                                           CheckerTiming timing) {
  auto loop = std::make_shared<BackgroundChecker::Loop>();
  // The fields are filled before the timer is set, because run() reads them without the lock. The
  // timer owns the loop too, so dropping the returned BackgroundChecker does not stop the checks.
  loop->self = std::move(self);
  loop->app = std::move(app);
  loop->timing = timing;
  sys::runtime::after(timing.first, [loop] { loop->run(true); });
  return BackgroundChecker(loop);
}

}  // namespace updater
