// The session as the launcher holds it: the signed-in player and the access token. Created
// empty, never written to disk (the refresh token lives in the credential store).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace auth {

// The signed-in player as the launcher keeps it and shows it to the pages.
struct LauncherUser {
  int64_t id = 0;
  std::string login;
  std::string nickname;
  int32_t role = 0;
  bool beta_access = false;

  // {"id","login","nickname","role","betaAccess"}.
  nlohmann::ordered_json to_json() const;
};

// The website found unreachable by the boot session probe: the text of the failure and which
// step met it ("silent-refresh" or "health-probe").
struct ServerDown {
  std::string message;
  std::string source;

  // {"message","source"}: the payload of the probe's "auth:server-down".
  nlohmann::ordered_json to_json() const;
};

struct AuthState {
  std::optional<int64_t> access_expires_at;  // Unix seconds
  std::optional<std::string> access_token;
  std::optional<LauncherUser> user;
  std::optional<std::string> pending_login_state;
  // Bumped by every sign-out: a refresh or a sign-in that began before one drops the tokens it
  // receives instead of signing the player back in.
  uint64_t generation = 0;
  // The boot session probe's "auth:server-down", kept for a page that subscribes after it was
  // sent, until a session is established or the website is found answering.
  std::optional<ServerDown> server_down;
};

// The one holder of the AuthState: `with` runs a short step on it under the session mutex.
class Session {
 public:
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(state_);
  }
  AuthState copy() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  mutable std::mutex mu_;
  AuthState state_;
};

}  // namespace auth
