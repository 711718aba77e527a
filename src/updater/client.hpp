// The self-update's client of the network: it reads the update feed and downloads the archive
// of the release it offers. Every update transfer is built here, in one place: the system's
// trust store, and the update-address rule (https, or http on loopback) on the address and on
// every redirect.
//
//   TRY(auto client, updater::Client::build(config));
//   TRY(auto release, client.check());             // none: nothing newer is offered
//   if (release) TRY(auto archive, client.download(release->url, file, on_piece, max_bytes));
//
// It fails closed: without a valid public key no client is built, and only a version newer
// than the running one is offered. Checking the archive and installing it is install.hpp's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace updater {

// One received piece of the archive: its length and the size the download announced (if any).
using Progress = std::function<void(uint64_t piece, std::optional<uint64_t> announced)>;

// The self-update's configuration: what the client reads (the feed's addresses, the key, the
// running version, the platform target) and what an install reads (the folder, the program,
// the limits).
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

class Client {
 public:
  // Errors: "invalid minisign public key: ...", "no update endpoint is configured", an
  // endpoint refused by `refuse_update_url`.
  static common::Result<Client> build(Config config);

  // Reads the feed (each endpoint in turn until one answers); answers the release it offers
  // when it is newer than the running version.
  common::Result<std::optional<Release>> check() const;

  // Downloads `url` into `file` (created, must not exist) and answers it opened for reading.
  // More than `max_bytes`, a status other than 2xx or a stall of 60 s fails the download.
  common::Result<common::Fd> download(const std::string& url, const std::filesystem::path& file,
                                      const Progress& progress, uint64_t max_bytes) const;

  const Config& config() const { return config_; }
  // The key the release's archive must be signed with.
  const minisign::PublicKey& key() const { return key_; }

 private:
  Client(Config config, minisign::PublicKey key) : config_(std::move(config)), key_(key) {}
  common::Result<std::optional<Release>> check_endpoint(const std::string& url) const;

  Config config_;
  minisign::PublicKey key_;
};

}  // namespace updater
