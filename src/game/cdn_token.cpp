/*
 * Obtains the token that is appended to download addresses on channels other than Live, and keeps
 * the last one issued in a process-wide slot guarded by a mutex. A request is answered from the
 * slot while its token is fresh enough; otherwise the account's access token is exchanged for a
 * new one over HTTP, parsed from JSON and stored. An empty optional means that no token is to be
 * used, which is distinct from an error. The token can also be written into an address and blanked
 * out of text.
 */
#include "game/cdn_token.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "auth/access_token.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "http/client.hpp"
#include "logging/logging.hpp"

namespace game {

namespace {

using Json = nlohmann::ordered_json;

common::Result<std::string> text_field(const Json& v, std::string_view name) {
  if (!v.is_string()) return common::failf("invalid type for `{}`: expected a string", name);
  return v.get<std::string>();
}

// A non-negative number may be held as signed when the value was built in code, so both integer
// kinds are accepted. Negative numbers and floats, even 5.0, are refused.
common::Result<uint64_t> u64_field(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return common::failf("invalid value for `{}`: expected an integer from 0 to 18446744073709551615", name);
}

}  // namespace

// Extends an existing query with '&' or starts one with '?': "f?a=1" becomes "f?a=1&token=...".
// Only tokenPath is percent-encoded; the token goes in as it stands.
std::string CdnToken::apply(std::string_view address) const {
  std::string out(address);
  out += address.find('?') != std::string_view::npos ? '&' : '?';
  out += "token=";
  out += token;
  out += "&token_path=";
  out += common::text::percent_encode(tokenPath);
  out += "&expires=";
  out += std::to_string(expires);
  return out;
}

// Accepts an array of exactly three elements, in the order token, tokenPath, expires, or an object
// with those keys, whose other keys are ignored.
common::Result<CdnToken> CdnToken::from_json(const Json& value) {
  CdnToken t;
  if (value.is_array()) {
    if (value.size() != 3) return common::failf("invalid length {}, expected 3 elements", value.size());
    TRY(t.token, text_field(value[0], "token"));
    TRY(t.tokenPath, text_field(value[1], "tokenPath"));
    TRY(t.expires, u64_field(value[2], "expires"));
    return t;
  }
  if (!value.is_object()) return common::fail("invalid type: expected a map with token, tokenPath and expires");
  // Must precede the lookups below: operator[] on a const JSON object has undefined behaviour for
  // a missing key.
  for (const char* key : {"token", "tokenPath", "expires"})
    if (!value.contains(key)) return common::failf("missing field `{}`", key);
  TRY(t.token, text_field(value["token"], "token"));
  TRY(t.tokenPath, text_field(value["tokenPath"], "tokenPath"));
  TRY(t.expires, u64_field(value["expires"], "expires"));
  return t;
}

}  // namespace game

namespace game::cdn_token {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::game::cdn_token", "game"};
constexpr uint64_t kFreshMargin = 300;

std::mutex& cache_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<CdnToken>& cache_slot() {
  static std::optional<CdnToken> slot;
  return slot;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Continues after the inserted text, so a replacement is not searched again.
    pos += to.size();
  }
}

}  // namespace

std::string scrub(std::string_view text, const CdnToken& token) {
  std::string out(text);
  // The appended query, as `apply` writes it, then its pieces as a client may re-encode them.
  std::string query = token.apply("");
  // The whole query goes first: blanking the token alone would break this match and leave the path
  // and expiry visible. The leading '?' is dropped because the query may follow '&' instead.
  replace_all(out, std::string_view(query).substr(1), "***");
  replace_all(out, token.token, "***");
  replace_all(out, common::text::percent_encode(token.token), "***");
  return out;
}

// The comparison is strict: at now = 1000 the limit is 1300, so an expiry of 1300 is stale and
// 1301 is fresh.
bool is_fresh(const CdnToken& token, uint64_t now) {
  // now + 300 cannot overflow for any real clock; saturate anyway.
  uint64_t limit = now > UINT64_MAX - kFreshMargin ? UINT64_MAX : now + kFreshMargin;
  return token.expires > limit;
}

common::Result<std::optional<CdnToken>> for_channel(sys::AppHandle& app, const auth::AccessTokenSource& access_token,
                                                    Channel channel) {
  if (channel == Channel::Live) return std::optional<CdnToken>{};

  {
    // Held for the lookup only, not across the network request. Two callers may therefore both
    // fetch a token, and the later store stays in the slot.
    std::lock_guard lock(cache_mu());
    const auto& slot = cache_slot();
    if (slot && is_fresh(*slot, static_cast<uint64_t>(common::now_unix()))) return std::optional<CdnToken>(*slot);
  }

  // An empty access_token function counts as no login and ends in the error below.
  auth::AccessTokenResult access = access_token ? access_token(app)
                                                : auth::AccessTokenResult(std::optional<std::string>{});
  if (!access)
    return common::fail(common::Error::with_cause_shown("session refresh failed", std::move(access.error())));
  if (!*access) return common::fail("beta requires a logged-in account");

  auto reply = http::request("GET", "/api/launcher/beta-token").bearer(**access).send();
  http::ApiResult<CdnToken> token = reply ? http::handle_response_as<CdnToken>(*reply,
                                                                               [](const http::Json& v) {
                                                                                 return CdnToken::from_json(v);
                                                                               })
                                          : http::ApiResult<CdnToken>(std::unexpected(std::move(reply.error())));
  if (!token) {
    // A 403 is a refusal of this account, while a 404 lets the caller go on without a token. The
    // 404 answer isn't stored, so the next call asks again.
    const http::HttpError& e = token.error();
    if (e.kind() == http::HttpError::Kind::Status && e.status() == 403)
      return common::fail("this account has no beta access");
    if (e.kind() == http::HttpError::Kind::Status && e.status() == 404) {
      log.warn("beta-token endpoint missing; assuming ungated CDN");
      return std::optional<CdnToken>{};
    }
    return common::fail(common::Error::with_cause_shown("beta token fetch failed", common::Error(e.display())));
  }

  log.info("beta CDN token issued", {{"expires", token->expires}});
  {
    std::lock_guard lock(cache_mu());
    // Copied here because the token itself is moved into the result afterwards.
    cache_slot() = *token;
  }
  return std::optional<CdnToken>(std::move(*token));
}

void clear() {
  std::lock_guard lock(cache_mu());
  cache_slot().reset();
}

// Returns a copy taken under the lock, without a freshness check, so the token may already have
// expired.
std::optional<CdnToken> cached() {
  std::lock_guard lock(cache_mu());
  return cache_slot();
}

}  // namespace game::cdn_token
