/*
 * Answers each token request with success and no token, never an error.
 */
#include "auth/access_token.hpp"

namespace auth {

AccessTokenSource no_session() {
  return [](sys::AppHandle&) -> AccessTokenResult { return std::optional<std::string>{}; };
}

}  // namespace auth
