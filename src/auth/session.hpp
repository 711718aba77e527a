// The session's upkeep: the refresh-token item in the credential store, applying a token
// bundle, the freshness rule, the single-flight refresh, the end of a session and sign-out.
//
// Locks, outermost first: the refresh lock (held across a whole refresh), the credential
// mutex (every write of the item, so that a sign-out and a refresh cannot interleave their
// writes), the session mutex (a few field copies). Nothing waits on the network or the
// credential store while holding the session mutex.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/access_token.hpp"
#include "auth/credential_store.hpp"
#include "auth/refresh_lock.hpp"
#include "auth/state.hpp"
#include "auth/token_bundle.hpp"
#include "auth/website.hpp"

namespace sys {
class AppHandle;
}

namespace auth {

// The refresh token's item.
inline constexpr std::string_view kCredentialService = "com.brivane.launcher";
inline constexpr std::string_view kCredentialAccount = "refresh-token";

// Everything the session code works with, one per process.
struct Services {
  std::shared_ptr<Session> session;
  std::shared_ptr<CredentialStore> credentials;
  std::shared_ptr<Website> website;
  // Forgets what was obtained with the session (the beta CDN token); run at sign-out.
  std::function<void()> on_sign_out;

  std::shared_ptr<RefreshLock> refresh_lock = std::make_shared<RefreshLock>();
  std::shared_ptr<std::mutex> credentials_mu = std::make_shared<std::mutex>();
};

std::shared_ptr<Services> make_services(std::shared_ptr<Session> session, std::shared_ptr<CredentialStore> credentials,
                                        std::shared_ptr<Website> website = website_api(),
                                        std::function<void()> on_sign_out = {});

// The stored refresh token; none for any failure (no item, store unreachable, not UTF-8).
// Takes no session lock.
std::optional<std::string> load_refresh_token(const Services& s);
// Deletes the item; every failure is ignored.
void clear_refresh_token(const Services& s);

// Stores the refresh token ("keychain write failed: {}" when the store refuses), fixes the
// expiry (now + 3600 when "accessExpiresAt" does not parse) and fills the session. With a
// `generation`, a sign-out since then drops the bundle instead: nothing is stored, the refresh
// token is revoked, and the answer is the error "signed out meanwhile".
common::Result<LauncherUser> apply_token_bundle(const Services& s, const TokenBundle& bundle,
                                                std::optional<uint64_t> generation = std::nullopt);

// True when more than 300 seconds remain between `now` and `expires_at` (Unix seconds).
bool is_fresh(int64_t expires_at, int64_t now);
// The access token while it is fresh; none otherwise.
std::optional<std::string> current_fresh_token(const Services& s);

struct RefreshOutcome {
  enum class Kind {
    Renewed,       // a new bundle was applied: `user`
    SignInNeeded,  // no stored refresh token, or the website refused it (the item is gone)
    Failed,        // the refresh failed this time: `error`; token, session and item kept
    Dropped,       // a sign-out happened meanwhile; the reply was revoked, nothing changed
  };
  Kind kind = Kind::Failed;
  LauncherUser user;
  std::string error;
};

// One refresh through the website. The caller holds the refresh lock. A 400 or 401 deletes
// the item only if it still holds the token that was sent.
RefreshOutcome silent_refresh_locked(const Services& s);
// silent_refresh_locked under the refresh lock; when another refresh made the session fresh
// while this one waited, its player is the answer and no request is sent.
RefreshOutcome silent_refresh(const Services& s);

// A fresh access token, refreshing under the refresh lock when needed. None: the session has
// ended (and the player has been told, unless a sign-out ended it). An error: the refresh
// failed for another reason and the session is unchanged.
AccessTokenResult ensure_fresh_access_token(sys::AppHandle& app, const Services& s);
// The source that game code receives.
AccessTokenSource access_token_source(std::shared_ptr<const Services> s);

// Ends the session in memory, brings "main" to the front and sends "auth:needs-login"
// {"reason":"session-expired"}.
void notify_session_expired(sys::AppHandle& app, const Services& s);

// Signs out: the session emptied (the pending sign-in included), the item deleted, the
// sign-out hook run, and the stored refresh token (if any) revoked by a task of its own.
void logout(const Services& s);

// The copy of the access token, fresh or not (auth_me sends it as it is).
std::optional<std::string> current_access_token(const Services& s);

}  // namespace auth
