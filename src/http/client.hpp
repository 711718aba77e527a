// The website API client: the base address, the one shared client (user agent, time-outs,
// connection pool), the request builder, the JSON helpers and the reply rules, and the health
// ping.
//
//   auto me = http::get_json("/api/auth/me", token);          // ApiResult<Json>
//   if (!me) return commands::err(me.error().display());
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "http/transfer.hpp"

namespace http {

using Json = nlohmann::ordered_json;

// The website base address: BRIVANE_WEBSITE_BASE verbatim when set (and valid UTF-8), else
// the built-in address. Read at every call.
std::string website_base();

// "LunvarLauncher/<version> (macos x86_64)", e.g. "LunvarLauncher/1.2.0 (macos x86_64)".
const std::string& user_agent();

// The shared client's fixed settings (made once, on first use): the user agent, a 10 s
// connect time-out, a 30 s total time-out, at most 10 redirects, proxies from the standard
// environment variables only. Every request of `request` starts from them.
const TransferOptions& client_settings();

// The error of every website call. Its display text reaches the pages as is; it never
// carries a request header, and every error made from a reply hides what the request named
// secret (the bearer token among them), however the website echoed it.
class HttpError {
 public:
  enum class Kind { Network, Status, InvalidJson };

  static HttpError network(std::string client_error);
  static HttpError status(uint16_t status, std::string body);
  static HttpError json(std::string reader_error);

  Kind kind() const { return kind_; }
  // Status only: the final HTTP status and the reply body as received.
  uint16_t status() const { return status_; }
  const std::string& body() const { return text_; }

  // "network error: {}", "server returned {}: {}", "invalid JSON response".
  std::string display() const;
  // The next link of the chain: the client's error (Network), the reader's (Json), none.
  std::optional<std::string> source() const;
  // The variant and its fields, for logs: Status { status: 500, body: "boom" }.
  std::string debug() const;

  // The same error with every occurrence of each secret in its text replaced by "***".
  HttpError hiding(const std::vector<std::string>& secrets) &&;

 private:
  Kind kind_ = Kind::Network;
  uint16_t status_ = 0;
  std::string text_;  // the client's or reader's error, or the status body
};

template <class T>
using ApiResult = std::expected<T, HttpError>;

// base with every trailing "/" removed, one "/", path with one leading "/" removed.
std::string join_url(std::string_view base, std::string_view path);

// A request on the shared client, for an API path below the website base address.
class RequestBuilder {
 public:
  RequestBuilder& header(std::string name, std::string value);
  // Authorization: Bearer <token>; the token is one of the request's secrets.
  RequestBuilder& bearer(std::string_view token);
  // A value the request carries (a refresh token or a code in its body) that no error text or
  // log record made from the reply may show.
  RequestBuilder& secret(std::string_view value);
  // A field of the reply (at its top level) whose value the reply's DEBUG record hides: a
  // payment session's address, say.
  RequestBuilder& private_reply_field(std::string name);
  // The body as compact JSON with Content-Type application/json.
  RequestBuilder& json_body(const Json& body);
  RequestBuilder& body(std::string bytes, std::string content_type);
  // Replaces the 30 s total time-out for this request.
  RequestBuilder& timeout(std::chrono::milliseconds total);
  // Ends the exchange when the reply's headers are in (the body is never read).
  RequestBuilder& headers_only();

  const std::string& url() const { return options_.url; }

  // Sends it. A failure before a reply arrives (an address that does not parse included) is
  // a Network error. The reply carries the request's secrets and private fields, so that
  // handle_response hides them.
  ApiResult<Response> send() const;
  // send, then handle_response.
  ApiResult<Json> send_json() const;
  // send, then handle_response_as.
  template <class T, class Read>
  ApiResult<T> send_json_as(Read&& read) const;

 private:
  friend RequestBuilder request(std::string_view method, std::string_view path);
  friend RequestBuilder request_url(std::string_view method, std::string_view url);
  TransferOptions options_;
  std::optional<std::string> url_error_;
  std::vector<std::string> secrets_;
  std::vector<std::string> private_fields_;
};

// A request of `method` for join_url(website_base(), path).
RequestBuilder request(std::string_view method, std::string_view path);
// A request on the shared client for an absolute address.
RequestBuilder request_url(std::string_view method, std::string_view url);

// The reply rules: 204 gives null (body unread); another 2xx gives the parsed body (a body
// that cannot be read or parsed is a Network error; logged at DEBUG, redacted); anything
// else is Status with the body as text. The error texts and the DEBUG record hide the
// reply's `secrets`; the record also hides its `private_fields`.
ApiResult<Json> handle_response(const Response& reply);

// handle_response, then the value read by `read` (Json -> common::Result<T>); a value that
// does not fit is the Json variant, with the reply's secrets hidden too.
template <class T, class Read>
ApiResult<T> handle_response_as(const Response& reply, Read&& read) {
  auto v = handle_response(reply);
  if (!v) return std::unexpected(std::move(v.error()));
  common::Result<T> t = read(static_cast<const Json&>(*v));
  if (!t) return std::unexpected(HttpError::json(t.error().chain()).hiding(reply.secrets));
  return std::move(*t);
}

template <class T, class Read>
ApiResult<T> RequestBuilder::send_json_as(Read&& read) const {
  auto reply = send();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return handle_response_as<T>(*reply, std::forward<Read>(read));
}

// GET of an API path, with "Authorization: Bearer <token>" when a token is given.
ApiResult<Json> get_json(std::string_view path, std::optional<std::string_view> bearer = std::nullopt);
// POST of an API path with `body` as compact JSON.
ApiResult<Json> post_json(std::string_view path, const Json& body,
                          std::optional<std::string_view> bearer = std::nullopt);

template <class T, class Read>
ApiResult<T> get_json_as(std::string_view path, std::optional<std::string_view> bearer, Read&& read) {
  RequestBuilder b = request("GET", path);
  if (bearer) b.bearer(*bearer);
  return b.template send_json_as<T>(std::forward<Read>(read));
}

// One unawaited GET of BRIVANE_HEALTH_PING_URL (else the built-in address) with a 5 s
// time-out; a blank address disables it. The outcome is only logged at DEBUG. Answers whether a
// ping was started.
bool spawn_health_ping();

}  // namespace http
