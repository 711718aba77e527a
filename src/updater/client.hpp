// The launcher's updater: reads the update feed, and downloads, verifies and installs the
// release it offers over the installed application folder.
//
//   TRY(auto u, updater::Updater::build(config));
//   TRY(auto release, u.check());                  // none: nothing newer is offered
//   if (release) TRY_STATUS(u.download_and_install(*release, on_piece));
//
// It fails closed: without a valid public key no updater is built; a signature made with
// another key, or one that does not verify, installs nothing; only a version newer than the
// running one is offered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace updater {

struct Config {
  std::vector<std::string> endpoints;  // feed addresses, tried in order
  std::string pubkey;                  // minisign public key: the Base64 of its key file
  std::string current_version;         // the running launcher's version
  std::filesystem::path app_dir;       // the installed application folder; empty: none known
  std::string program_name;            // the program's file name in it; empty: not checked
  std::string target = std::string(kPlatformTarget);
  install::Limits limits;
};

// Whether an install can replace the running launcher: its application folder is known and
// is the launcher's own (it holds the list of the release's files).
bool can_self_update(const Config& config);

// The feed below the built-in website base ("/launcher-updates/latest.json"), the public key
// the launcher is built with (BRIVANE_UPDATER_PUBKEY) and its own version; no folder.
Config built_in_config();

class Updater {
 public:
  // Errors: "invalid minisign public key: ...", "no update endpoint is configured", an
  // endpoint refused by `refuse_update_url`.
  static common::Result<Updater> build(Config config);

  // Reads the feed; answers the release it offers when it is newer than the running version.
  common::Result<std::optional<Release>> check() const;

  // Installs `release` over the application folder (see install.hpp).
  common::Status download_and_install(const Release& release, const install::Progress& progress) const;

  const Config& config() const { return config_; }

 private:
  Updater(Config config, minisign::PublicKey key) : config_(std::move(config)), key_(key) {}
  common::Result<std::optional<Release>> check_endpoint(const std::string& url) const;

  Config config_;
  minisign::PublicKey key_;
};

}  // namespace updater
