#include "updater/updater.hpp"

#include "sys/build_config.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "http/client.hpp"
#include "http/transfer.hpp"
#include "updater/release_files.hpp"

namespace updater {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kFeedTimeout = std::chrono::seconds(30);
// A release description is a small JSON record.
constexpr uint64_t kMaxFeed = 1 << 20;

}  // namespace

Config built_in_config() {
  Config c;
  c.endpoints = {http::join_url(std::string(sys::build_config::website_base), "/launcher-updates/latest.json")};
  c.pubkey = std::string(sys::build_config::updater_pubkey);
  c.current_version = std::string(sys::build_config::version);
  return c;
}

common::Result<Updater> Updater::build(Config config) {
  if (common::text::trim_ascii(config.pubkey).empty()) return common::fail("no update public key is configured");
  TRY(minisign::PublicKey key, minisign::PublicKey::parse(config.pubkey));
  if (config.endpoints.empty()) return common::fail("no update endpoint is configured");
  for (const auto& e : config.endpoints)
    if (auto why = refuse_update_url(e)) return common::fail(*why);
  return Updater(std::move(config), key);
}

common::Result<std::optional<Release>> Updater::check() const {
  common::Error last("no update endpoint is configured");
  for (const auto& url : config_.endpoints) {
    auto r = check_endpoint(url);
    if (r) return r;
    last = std::move(r.error());
  }
  return common::fail(std::move(last));
}

common::Result<std::optional<Release>> Updater::check_endpoint(const std::string& url) const {
  const std::string shown = http::redact_url(url);
  http::TransferOptions o;
  o.url = url;
  o.user_agent = http::user_agent();
  o.connect_timeout = kConnectTimeout;
  o.total_timeout = kFeedTimeout;
  o.max_body = kMaxFeed;
  o.trust = http::TransferOptions::Trust::System;
  o.refuse_redirect = [](std::string_view next) { return refuse_update_url(next); };
  auto reply = http::perform(o);
  if (!reply) return common::failf("fetching {}: {}", shown, reply.error().message);
  if (reply->status == 204) return std::optional<Release>{};
  if (reply->status < 200 || reply->status > 299)
    return common::failf("fetching {}: the server answered status {}", shown, reply->status);
  if (!reply->body_complete) return common::failf("fetching {}: {}", shown, reply->body_error);

  auto release = parse_feed(reply->body, config_.target);
  if (!release) return common::fail(std::move(release.error()).context(fmt::format("reading {}", shown)));
  auto running = Semver::parse(config_.current_version);
  if (!running) return common::fail(std::move(running.error()).context("the running version"));
  if (compare(release->semver, *running) <= 0) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

bool can_self_update(const Config& config) {
  return !config.app_dir.empty() && release_files::is_application_folder(config.app_dir);
}

common::Status Updater::download_and_install(const Release& release, const install::Progress& progress) const {
  if (config_.app_dir.empty()) return common::fail("no application folder is known to update");
  auto running = Semver::parse(config_.current_version);
  if (!running) return common::fail(std::move(running.error()).context("the running version"));
  if (compare(release.semver, *running) <= 0)
    return common::failf("version {} is not newer than the running {}", release.version, config_.current_version);
  return install::install_release(release, key_, config_.app_dir, progress, config_.limits, config_.program_name);
}

}  // namespace updater
