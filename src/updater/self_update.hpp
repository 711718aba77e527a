// The launcher's self-update, its one state machine: the minimum-version gate, one check of
// the feed, the install with its progress, and the background checker; the client
// (client.hpp) does the network's part and install.hpp the install's. Every step is mirrored
// in the one UpdaterStatus and sent to the pages:
//   "launcher://update-available"  a check found a release (just before the status below)
//   "launcher://update-status"     after every change of the status
//
// The desktop program's setup hook starts the checker with one call:
//   updater::spawn_background_checker(state.self_update, app_handle);
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "http/client.hpp"
#include "updater/state.hpp"
#include "updater/client.hpp"

namespace sys {
class AppHandle;
}

namespace updater {

inline constexpr std::string_view kUpdateAvailableEvent = "launcher://update-available";
inline constexpr std::string_view kUpdateStatusEvent = "launcher://update-status";
inline constexpr std::string_view kMinVersionPath = "/api/launcher/min-version";
inline constexpr std::string_view kMinVersionRefusal =
    "Cette version du launcher est obsolète. Réinstalle depuis le site officiel.";

// The self-update of one launcher process: its status, its configuration, and whether an
// install runs (one at a time).
class SelfUpdate : public std::enable_shared_from_this<SelfUpdate> {
 public:
  explicit SelfUpdate(Config config);
  static std::shared_ptr<SelfUpdate> create(Config config) { return std::make_shared<SelfUpdate>(std::move(config)); }

  const std::shared_ptr<UpdaterState>& state() const { return state_; }
  const Config& config() const { return config_; }

  // One check: the minimum version, then the feed; updates the status and sends the events.
  // While an install runs it does nothing. `is_boot` (the checker's first check) also starts
  // installing a release it finds, without waiting for it (the object must be owned by a
  // shared_ptr, as `create` makes it).
  common::Status check_once(const std::shared_ptr<sys::AppHandle>& app, bool is_boot);

  // Downloads, verifies and installs the release the feed offers now, then asks the
  // application to restart. A second call while one runs is refused ("an update install is
  // already running") and leaves the status alone.
  common::Status install_now(sys::AppHandle& app);

 private:
  // Downloads `release` through `client` and installs it over the application folder.
  common::Status install(const Client& client, const Release& release, const Progress& progress) const;

  std::shared_ptr<UpdaterState> state_;
  Config config_;
  std::atomic<bool> installing_{false};
};

// The client for `config`: BRIVANE_UPDATER_URL, read first, replaces the endpoints when set
// and not blank. Errors: "BRIVANE_UPDATER_URL invalid: {}" (not an absolute address with a
// host), "BRIVANE_UPDATER_URL rejected: {}" (not https, nor http on loopback), "updater
// plugin: {}".
common::Result<Client> updater_handle(const Config& config);

// The reply of GET /api/launcher/min-version: {"minVersion": text or null or absent}.
struct MinVersionResponse {
  std::optional<std::string> min_version;
};
http::ApiResult<MinVersionResponse> fetch_min_version();

// Sends "launcher://update-status"; a failure to send is ignored.
void emit_status(sys::AppHandle& app, const UpdaterStatus& status);

struct CheckerTiming {
  std::chrono::milliseconds first{800};
  std::chrono::milliseconds period{std::chrono::seconds(7200)};
};

// The running checker. The desktop program never stops it (it ends with the process); whoever
// ends before the process does (a test) stops it first, so no check runs on into exit.
class BackgroundChecker {
 public:
  struct Loop;
  explicit BackgroundChecker(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  // No check starts after this; waits for the one running, if any, to end.
  void stop() const;

 private:
  std::shared_ptr<Loop> loop_;
};

// Starts the checker: a first check (is_boot) after `first`, then one every `period`, each
// wait counted from the end of the previous check. Returns at once.
BackgroundChecker spawn_background_checker(std::shared_ptr<SelfUpdate> self, std::shared_ptr<sys::AppHandle> app,
                                           CheckerTiming timing = {});

}  // namespace updater
