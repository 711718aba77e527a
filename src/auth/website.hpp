// The session's calls to the website API, behind one interface so that the session logic can
// be exercised against a scripted website. The real one goes through the shared client.
#pragma once

#include <memory>
#include <string_view>

#include "auth/token_bundle.hpp"
#include "http/client.hpp"

namespace auth {

class Website {
 public:
  virtual ~Website() = default;

  // POST /api/launcher/exchange {"code","state"} -> a token bundle.
  virtual http::ApiResult<TokenBundle> exchange(std::string_view code, std::string_view state) = 0;
  // POST /api/launcher/refresh {"refresh_token"} -> a token bundle.
  virtual http::ApiResult<TokenBundle> refresh(std::string_view refresh_token) = 0;
  // POST /api/launcher/revoke {"refresh_token"}; the reply is dropped.
  virtual void revoke(std::string_view refresh_token) = 0;
  // GET /api/launcher/me with the access token -> the JSON value as received.
  virtual http::ApiResult<http::Json> me(std::string_view access_token) = 0;
  // GET /api/launcher/min-version, only to learn whether the website answers.
  virtual http::ApiResult<http::Json> health_probe() = 0;
};

// The website API below http::website_base(), on the shared client.
std::shared_ptr<Website> website_api();

}  // namespace auth
