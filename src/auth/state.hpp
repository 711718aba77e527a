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

struct AuthState {
  std::optional<int64_t> access_expires_at;  // Unix seconds
  std::optional<std::string> access_token;
  std::optional<LauncherUser> user;
  std::optional<std::string> pending_login_state;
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
