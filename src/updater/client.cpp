/*
 * Asks the configured endpoints for a release newer than the running version and downloads files
 * into newly created ones. A Client comes from build(), which rejects an unusable key or address
 * before any request is made. check() and download() share the same basic transfer settings but
 * limit time differently: a feed has a total deadline, while a download may run as long as data
 * keeps arriving. Failures come back as results whose text names the address or file concerned.
 */
#include "updater/client.hpp"

#include <fcntl.h>

#include "sys/build_config.hpp"

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "http/transfer.hpp"
#include "updater/release_files.hpp"

namespace updater {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kFeedTimeout = std::chrono::seconds(30);
// A download that delivers nothing for this long has stalled.
constexpr auto kStallTime = std::chrono::seconds(60);
// A release description is a small JSON record.
constexpr uint64_t kMaxFeed = 1 << 20;

// What every update transfer has: the launcher's user agent, the system's trust store (the
// feed and the archive may be served from any host the player's system trusts), and the
// update-address rule on every redirect, as on the first address.
http::TransferOptions update_transfer(const std::string& url) {
  http::TransferOptions o;
  o.url = url;
  o.user_agent = http::user_agent();
  o.connect_timeout = kConnectTimeout;
  o.trust = http::TransferOptions::Trust::System;
  o.refuse_redirect = [](std::string_view next) { return refuse_update_url(next); };
  return o;
}

// The size the reply announces; none when it announces none, or one that is not a number.
std::optional<uint64_t> content_length(const std::vector<http::Header>& headers) {
  // Header names are case-insensitive. The first match decides, even when its value does not
  // parse.
  for (const auto& h : headers)
    if (common::text::iequals_ascii(h.name, "content-length")) return common::parse_digits<uint64_t>(h.value);
  return std::nullopt;
}

}  // namespace

// Leaves `target` and `app_dir` unset here; check() needs the first and can_self_update() the
// second.
Config built_in_config() {
  Config c;
  c.endpoints = {http::join_url(std::string(sys::build_config::website_base), "/launcher-updates/latest.json")};
  c.pubkey = std::string(sys::build_config::updater_pubkey);
  c.current_version = std::string(sys::build_config::version);
  return c;
}

bool can_self_update(const Config& config) {
  return !config.app_dir.empty() && release_files::is_application_folder(config.app_dir);
}

// One refused endpoint fails the whole build, even if the others are acceptable.
common::Result<Client> Client::build(Config config) {
  if (common::text::trim_ascii(config.pubkey).empty()) return common::fail("no update public key is configured");
  TRY(minisign::PublicKey key, minisign::PublicKey::parse(config.pubkey));
  if (config.endpoints.empty()) return common::fail("no update endpoint is configured");
  for (const auto& e : config.endpoints)
    if (auto why = refuse_update_url(e)) return common::fail(*why);
  return Client(std::move(config), key);
}

// Endpoints are fallbacks in order: only an error moves on to the next. An answer of "nothing
// newer" is a success and ends the search, so later endpoints are not asked. When all fail, the
// caller sees the last error.
common::Result<std::optional<Release>> Client::check() const {
  common::Error last("no update endpoint is configured");
  for (const auto& url : config_.endpoints) {
    auto r = check_endpoint(url);
    if (r) return r;
    last = std::move(r.error());
  }
  return common::fail(std::move(last));
}

common::Result<std::optional<Release>> Client::check_endpoint(const std::string& url) const {
  const std::string shown = http::redact_url(url);
  http::TransferOptions o = update_transfer(url);
  o.total_timeout = kFeedTimeout;
  o.max_body = kMaxFeed;
  auto reply = http::perform(o);
  if (!reply) return common::failf("fetching {}: {}", shown, reply.error().message);
  // Status 204 means there is no update, so there is no body to parse.
  if (reply->status == 204) return std::optional<Release>{};
  if (reply->status < 200 || reply->status > 299)
    return common::failf("fetching {}: the server answered status {}", shown, reply->status);
  // A reply can arrive with a good status and still be cut short; a partial feed must not reach
  // the parser.
  if (!reply->body_complete) return common::failf("fetching {}: {}", shown, reply->body_error);

  auto release = parse_feed(reply->body, config_.target);
  if (!release) return common::fail(std::move(release.error()).context(fmt::format("reading {}", shown)));
  auto running = Semver::parse(config_.current_version);
  if (!running) return common::fail(std::move(running.error()).context("the running version"));
  // An equal or older release counts as no update: running 1.4.0, an offered 1.4.0 or 1.3.9 gives
  // none and 1.4.1 is returned.
  if (compare(release->semver, *running) <= 0) return std::optional<Release>{};
  return std::optional<Release>(std::move(*release));
}

common::Result<common::Fd> Client::download(const std::string& url, const std::filesystem::path& file,
                                            const Progress& progress, uint64_t max_bytes) const {
  if (auto why = refuse_update_url(url)) return common::fail(*why);
  // O_EXCL makes an existing name an error, so nothing is overwritten and no link is followed.
  // Nothing here removes the file after a later failure, so a retry with the same path needs it
  // gone first. Read access lets the caller read the download back through the returned
  // descriptor.
  auto out = common::Fd::open(file, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out) return common::fail(std::move(out.error()).context(fmt::format("creating {}", file.string())));

  std::optional<uint64_t> announced;
  std::optional<uint16_t> bad_status;
  std::optional<common::Error> write_error;
  http::TransferOptions o = update_transfer(url);
  // No total timeout is set here, since a large archive on a slow line may rightly take long.
  o.low_speed_time = kStallTime;
  o.max_body = max_bytes;
  o.on_reply = [&](uint16_t status, const std::vector<http::Header>& headers) {
    if (status < 200 || status > 299) {
      // Kept outside the callback so that the status can be named once the transfer has ended.
      bad_status = status;
      return false;
    }
    announced = content_length(headers);
    return true;
  };
  o.on_body = [&](std::string_view piece) {
    if (auto w = out->write_all(piece); !w) {
      write_error = std::move(w.error());
      return false;
    }
    // Reports the size of this piece, not a running total; the announced size may be none.
    if (progress) progress(piece.size(), announced);
    return true;
  };
  const std::string shown = http::redact_url(url);
  auto reply = http::perform(o);
  if (!reply) return common::failf("downloading {}: {}", shown, reply.error().message);
  // The reasons recorded by the callbacks are tested before body_complete, because they say more
  // than a generic message about an unfinished body.
  if (bad_status) return common::failf("downloading {}: the server answered status {}", shown, *bad_status);
  if (write_error) return common::fail(std::move(*write_error).context(fmt::format("writing {}", file.string())));
  if (!reply->body_complete) return common::failf("downloading {}: {}", shown, reply->body_error);
  // Some write errors, such as a failing disk, surface only when the data is flushed, so success
  // is answered after the sync.
  if (auto s = out->sync(); !s)
    return common::fail(std::move(s.error()).context(fmt::format("writing {}", file.string())));
  return std::move(*out);
}

}  // namespace updater
