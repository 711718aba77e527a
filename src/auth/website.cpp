/*
 * Makes the session's website calls through the HTTP client. The two calls that yield tokens share
 * one path, which sends the request and then reads the reply as a bundle; the two GET calls hand
 * back the client's result unchanged. The object holds no state of its own, so tokens and codes
 * are passed in on each call.
 */
#include "auth/website.hpp"

namespace auth {

namespace {

http::ApiResult<TokenBundle> post_for_bundle(http::RequestBuilder request) {
  auto reply = request.send();
  // A failed send ends here with its own error, so the bundle reader only sees replies that
  // arrived.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return token_bundle_from_reply(*reply);
}

class WebsiteApi final : public Website {
 public:
  http::ApiResult<TokenBundle> exchange(std::string_view code, std::string_view state) override {
    http::Json body = http::Json::object();
    body["code"] = code;
    body["state"] = state;
    return post_for_bundle(http::request("POST", "/api/launcher/exchange").json_body(body).secret(code).secret(state));
  }

  http::ApiResult<TokenBundle> refresh(std::string_view refresh_token) override {
    return post_for_bundle(http::request("POST", "/api/launcher/refresh")
                               .json_body(http::Json{{"refresh_token", refresh_token}})
                               .secret(refresh_token));
  }

  // The result is discarded, so the caller is not told whether the revocation succeeded.
  void revoke(std::string_view refresh_token) override {
    (void)http::request("POST", "/api/launcher/revoke")
        .json_body(http::Json{{"refresh_token", refresh_token}})
        .secret(refresh_token)
        .send_json();
  }

  http::ApiResult<http::Json> me(std::string_view access_token) override {
    return http::get_json("/api/launcher/me", access_token);
  }

  http::ApiResult<http::Json> health_probe() override { return http::get_json("/api/launcher/min-version"); }
};

}  // namespace

std::shared_ptr<Website> website_api() { return std::make_shared<WebsiteApi>(); }

}  // namespace auth
