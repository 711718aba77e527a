#include "game/manifest_fetch.hpp"

#include <fmt/format.h>

#include "common/heap.hpp"
#include "sys/environment.hpp"
#include "common/text.hpp"
#include "http/status.hpp"
#include "http/transfer.hpp"
#include "sys/build_config.hpp"

namespace game::manifest_fetch {

namespace {

using common::Error;
using manifest::Manifest;

// One GET as this fetch makes it. `display` is the address without the token query; every
// error names that one.
// The body goes to `into` when given (the reply's `body` then stays empty).
common::Result<http::Response> get(const std::string& request, const std::string& display, const CdnToken* token,
                                   const FetchLimits& limits, uint64_t max_body, common::PageBuffer* into = nullptr) {
  http::TransferOptions o;
  o.method = "GET";
  o.url = request;
  o.connect_timeout = std::chrono::milliseconds(0);  // the client's own default
  // An endless or stalled body must not hold the install lock or the memory.
  o.low_speed_time = limits.low_speed_time;
  o.low_speed_bytes = limits.low_speed_bytes;
  o.max_body = max_body;
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.proxy.kind = http::ProxyChoice::Kind::Environment;
  if (into) o.on_body = [into](std::string_view piece) { return into->append(piece); };
  auto r = http::perform(o);
  auto clean = [&](std::string text) {
    if (token) text = cdn_token::scrub(text, *token);
    return text;
  };
  if (!r) return common::fail(Error(clean(r.error().message)).context(fmt::format("GET {}", display)));
  uint16_t st = r->status;
  if (st >= 400 && st <= 499)
    return common::failf("HTTP status client error ({}) for url ({})", http::status_line(st), display);
  if (st >= 500 && st <= 599)
    return common::failf("HTTP status server error ({}) for url ({})", http::status_line(st), display);
  if (!r->body_complete)
    return common::fail(
        Error(clean(r->body_error)).context(fmt::format("error reading response body for url ({})", display)));
  return std::move(*r);
}

}  // namespace

std::string manifest_url_for(Channel channel) {
  if (channel == Channel::Beta) {
    if (auto v = sys::environment::get_unicode("BRIVANE_GAME_BETA_MANIFEST_URL")) return *v;
    return fmt::format("https://{}/manifest-beta.json", sys::build_config::beta_cdn_host);
  }
  if (auto v = sys::environment::get_unicode("BRIVANE_GAME_MANIFEST_URL")) return *v;
  return fmt::format("https://{}/manifest-latest.json", sys::build_config::live_cdn_host);
}

common::Result<VerifiedManifest> fetch_and_verify_manifest_for(Channel channel, const CdnToken* token,
                                                               const FetchLimits& limits) {
  const std::string url = manifest_url_for(channel);
  const std::string sig_url = url + ".sig";
  const std::string url_req = token ? token->apply(url) : url;
  const std::string sig_req = token ? token->apply(sig_url) : sig_url;

  // The text is received into pages of its own, held only while the signature is checked and
  // the records are read: the reader hands back the pages it has passed, so that a large
  // release's text and its records are never both whole in memory.
  TRY(common::PageBuffer text, common::PageBuffer::reserve(limits.max_manifest_bytes));
  TRY(http::Response body, get(url_req, url, token, limits, limits.max_manifest_bytes, &text));
  TRY(http::Response sig, get(sig_req, sig_url, token, limits, limits.max_signature_bytes));

  std::string_view signature = common::text::trim_unicode(sig.body);
  TRY_STATUS(install::verify_manifest_bytes(text.view(), signature));

  auto parsed = Manifest::parse(text.view(), [&](size_t passed) { text.give_back_before(passed); });
  if (!parsed) return common::fail(std::move(parsed.error()).context("manifest JSON parse failed"));
  return VerifiedManifest{std::move(*parsed)};
}

}  // namespace game::manifest_fetch
