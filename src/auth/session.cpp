/*
 * Keeps the stored refresh token, the AuthState in memory and the website in step. A refresh loads
 * the stored token, sends it to the website and hands the reply to apply, which writes the store
 * first and the session second. Logout raises the session's generation, and work that was in
 * flight compares the number it started with to notice that its result is no longer wanted.
 * Callers that may refresh go through the refresh lock, then silent_refresh_locked.
 */
#include "auth/session.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "logging/logging.hpp"
#include "sys/app_handle.hpp"
#include "sys/runtime.hpp"

namespace auth {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::auth"};
// More than this many seconds of validity make an access token fresh.
constexpr int64_t kFreshMargin = 300;
// Larger than kFreshMargin, so a token given this lifetime counts as fresh for its first 3300
// seconds instead of being refreshed on every call.
constexpr int64_t kFallbackLifetime = 3600;

// Logout raises the number under credentials_mu, so a caller holding that mutex can compare it
// without a logout slipping in.
uint64_t generation_of(const Services& s) {
  return s.session->with([](AuthState& a) { return a.generation; });
}

// The task owns its copy of the token and a share of the website object, so it does not depend on
// `s` staying alive.
void spawn_revoke(const Services& s, std::string refresh_token) {
  sys::runtime::spawn_detached([website = s.website, token = std::move(refresh_token)] { website->revoke(token); });
}

// Deletes the item only while it still holds `sent`: a sign-in may have stored a new token
// while the refused one was on its way.
void clear_if_still(const Services& s, const std::string& sent) {
  // One lock spans the comparison and the deletion, or a new token could be saved between them. A
  // missing item compares unequal and nothing is deleted.
  std::lock_guard lock(*s.credentials_mu);
  if (load_refresh_token(s) == sent) clear_refresh_token(s);
}

enum class Applied { Yes, Dropped, StoreFailed };

// `user` is filled for Yes, `error` for the other two results.
struct ApplyResult {
  Applied applied;
  LauncherUser user;
  std::string error;
};

ApplyResult apply(const Services& s, const TokenBundle& bundle, std::optional<uint64_t> generation) {
  // Held across the write and the session update: a sign-out waits for both, or runs first
  // and the generation check below drops the bundle.
  std::lock_guard lock(*s.credentials_mu);
  // Without a generation the check is skipped and the bundle is applied whatever happened before.
  if (generation && generation_of(s) != *generation) {
    // The new refresh token will be stored nowhere, so it is revoked, on a separate task because
    // credentials_mu is held here.
    spawn_revoke(s, bundle.refresh_token);
    return {Applied::Dropped, {}, "signed out meanwhile"};
  }
  // The store comes first: when it refuses, the session in memory is still untouched.
  if (auto saved = s.credentials->save(kCredentialService, kCredentialAccount, bundle.refresh_token); !saved) {
    std::string why = common::text::hide_secrets(saved.error().chain(), {bundle.refresh_token, bundle.access_token});
    return {Applied::StoreFailed, {}, fmt::format("keychain write failed: {}", why)};
  }
  int64_t expiry = parse_expiry(bundle.access_expires_at).value_or(common::now_unix() + kFallbackLifetime);
  LauncherUser user{bundle.user.id, bundle.user.login, bundle.user.nickname, bundle.user.role, bundle.user.beta_access};
  // Set in one step under the session mutex, so no reader pairs the new token with the old expiry.
  s.session->with([&](AuthState& a) {
    a.access_token = bundle.access_token;
    a.access_expires_at = expiry;
    a.user = user;
    a.server_down.reset();
  });
  return {Applied::Yes, std::move(user), {}};
}

}  // namespace

std::shared_ptr<Services> make_services(std::shared_ptr<Session> session, std::shared_ptr<CredentialStore> credentials,
                                        std::shared_ptr<Website> website, std::function<void()> on_sign_out) {
  // The two locks come from the defaults in Services. Copies of this object share them, but a
  // second call creates separate locks that do not exclude these.
  auto s = std::make_shared<Services>();
  s->session = std::move(session);
  s->credentials = std::move(credentials);
  s->website = std::move(website);
  s->on_sign_out = std::move(on_sign_out);
  return s;
}

// ---- the stored refresh token --------------------------------------------------------------

std::optional<std::string> load_refresh_token(const Services& s) {
  auto got = s.credentials->load(kCredentialService, kCredentialAccount);
  if (!got || !*got || !common::text::is_utf8(**got)) return std::nullopt;
  return std::move(**got);
}

void clear_refresh_token(const Services& s) { (void)s.credentials->remove(kCredentialService, kCredentialAccount); }

// ---- the session ---------------------------------------------------------------------------

common::Result<LauncherUser> apply_token_bundle(const Services& s, const TokenBundle& bundle,
                                                std::optional<uint64_t> generation) {
  ApplyResult r = apply(s, bundle, generation);
  if (r.applied != Applied::Yes) return common::fail(std::move(r.error));
  return std::move(r.user);
}

bool is_fresh(int64_t expires_at, int64_t now) {
  int64_t left;
  // The difference overflows only when the two values lie so far apart that their order alone
  // settles the answer. Otherwise 1301 against 1000 is fresh and 1300 is not.
  if (__builtin_sub_overflow(expires_at, now, &left)) return expires_at > now;
  return left > kFreshMargin;
}

std::optional<std::string> current_fresh_token(const Services& s) {
  int64_t now = common::now_unix();
  return s.session->with([&](AuthState& a) -> std::optional<std::string> {
    if (!a.access_token || !a.access_expires_at || !is_fresh(*a.access_expires_at, now)) return std::nullopt;
    return a.access_token;
  });
}

std::optional<std::string> current_access_token(const Services& s) {
  return s.session->with([](AuthState& a) { return a.access_token; });
}

RefreshOutcome silent_refresh_locked(const Services& s) {
  // Read before the token. In the other order, a logout between the two reads would leave an old
  // token paired with the new generation, and the reply would pass the checks below.
  uint64_t generation = generation_of(s);
  std::optional<std::string> token = load_refresh_token(s);
  if (!token) return {RefreshOutcome::Kind::SignInNeeded, {}, {}};

  // Only the refresh lock is held during the request, so a logout need not wait for the website.
  auto reply = s.website->refresh(*token);
  if (generation_of(s) != generation) {
    // Signed out while the request was out: whatever came back must not sign the player in.
    if (reply) spawn_revoke(s, reply->refresh_token);
    log.info("refresh reply dropped after sign-out");
    return {RefreshOutcome::Kind::Dropped, {}, {}};
  }
  if (!reply) {
    const http::HttpError& e = reply.error();
    // Other statuses and transport errors say nothing final about the token, so the item is kept
    // for a later attempt.
    if (e.kind() == http::HttpError::Kind::Status && (e.status() == 400 || e.status() == 401)) {
      log.warn("stored refresh token rejected — clearing keychain", {{"status", e.status()}});
      clear_if_still(s, *token);
      return {RefreshOutcome::Kind::SignInNeeded, {}, {}};
    }
    std::string text = e.display();
    log.error("silent refresh network error", {{"error", text}});
    return {RefreshOutcome::Kind::Failed, {}, std::move(text)};
  }

  // The generation is checked again inside, under credentials_mu, because a logout may have come
  // since the check above.
  ApplyResult applied = apply(s, *reply, generation);
  switch (applied.applied) {
    case Applied::Yes: return {RefreshOutcome::Kind::Renewed, std::move(applied.user), {}};
    case Applied::Dropped: return {RefreshOutcome::Kind::Dropped, {}, {}};
    case Applied::StoreFailed: break;
  }
  return {RefreshOutcome::Kind::Failed, {}, std::move(applied.error)};
}

RefreshOutcome silent_refresh(const Services& s) {
  RefreshLock::Guard guard = s.refresh_lock->acquire();
  // Another refresh, or a sign-in, may have renewed the session while this one waited.
  if (current_fresh_token(s)) {
    auto user = s.session->with([](AuthState& a) { return a.user; });
    // A fresh token without a user is not enough for an answer, so the refresh goes ahead.
    if (user) return {RefreshOutcome::Kind::Renewed, std::move(*user), {}};
  }
  return silent_refresh_locked(s);
}

AccessTokenResult ensure_fresh_access_token(sys::AppHandle& app, const Services& s) {
  if (auto token = current_fresh_token(s)) return token;
  RefreshLock::Guard guard = s.refresh_lock->acquire();
  // Checked again after the wait: of several callers that found a stale token, the first refreshes
  // and the others normally return here.
  if (auto token = current_fresh_token(s)) return token;

  RefreshOutcome r = silent_refresh_locked(s);
  switch (r.kind) {
    // Read anew from the session, so it is none if a sign-out followed the renewal.
    case RefreshOutcome::Kind::Renewed: return current_access_token(s);
    case RefreshOutcome::Kind::SignInNeeded: notify_session_expired(app, s); return std::optional<std::string>{};
    case RefreshOutcome::Kind::Dropped: return std::optional<std::string>{};
    case RefreshOutcome::Kind::Failed: break;
  }
  return common::fail(std::move(r.error));
}

AccessTokenSource access_token_source(std::shared_ptr<const Services> s) {
  // The returned function shares ownership of the Services and keeps them alive.
  return [s = std::move(s)](sys::AppHandle& app) { return ensure_fresh_access_token(app, *s); };
}

void notify_session_expired(sys::AppHandle& app, const Services& s) {
  // Clears single fields and leaves the generation as it is, unlike logout.
  s.session->with([](AuthState& a) {
    a.access_token.reset();
    a.access_expires_at.reset();
    a.user.reset();
  });
  app.show_main_window();
  (void)app.emit("auth:needs-login", nlohmann::ordered_json{{"reason", "session-expired"}});
}

void logout(const Services& s) {
  std::optional<std::string> token;
  {
    std::lock_guard lock(*s.credentials_mu);
    // Loaded before the item is deleted below, or there would be nothing left to revoke.
    token = load_refresh_token(s);
    s.session->with([](AuthState& a) {
      // Carried over the reset: from 4 it goes to 5, so a refresh that started at 4 sees the
      // change and drops its reply.
      uint64_t next = a.generation + 1;
      a = AuthState{};
      a.generation = next;
    });
    clear_refresh_token(s);
  }
  // Runs after credentials_mu is released, so the hook does not hold up other writers of the item.
  if (s.on_sign_out) s.on_sign_out();
  if (token) spawn_revoke(s, std::move(*token));
}

}  // namespace auth
