// A small, reusable libcurl wrapper: one HTTP exchange with headers, a body, time-outs, a cap
// on the body size, a streaming body sink and an abort check.
//
// Safe defaults for every transfer: only http and https, redirects followed by this module
// (never by libcurl) so that an Authorization header is dropped when a redirect changes the
// host, the port or goes from https to http; certificates verified against the root list
// built into the program (never the system store); no decompression; proxies only from the
// standard environment variables (read under the environment lock) or as the caller says.
//
// Connections are pooled process-wide (one libcurl share for connections, DNS and TLS
// sessions), so repeated calls to the same host reuse a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Which proxy a transfer uses.
struct ProxyChoice {
  enum class Kind { Environment, None, Manual };
  Kind kind = Kind::Environment;
  std::string host;  // Manual only
  uint16_t port = 0;
};

struct TransferOptions {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;
  std::string user_agent;

  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, redirects included; none = no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Fails the transfer when fewer than `low_speed_bytes` per second arrive for `low_speed_time`.
  std::optional<std::chrono::seconds> low_speed_time;
  long low_speed_bytes = 1;

  bool follow_redirects = true;
  int max_redirects = 10;
  // Asked before each redirect is followed, with the next address; an answer (the reason)
  // refuses it and ends the transfer with a Url error.
  std::function<std::optional<std::string>(std::string_view next_url)> refuse_redirect;

  // Largest body kept or passed to `on_body`; more ends the transfer with an error.
  uint64_t max_body = UINT64_MAX;
  // Receive at most this many bytes per second (0 = no cap).
  uint64_t max_recv_speed = 0;
  // When set, body bytes go here instead of into the response; answering false aborts.
  std::function<bool(std::string_view chunk)> on_body;
  // Polled during the transfer; answering true aborts it.
  std::function<bool()> should_abort;
  // Ends the transfer successfully as soon as the final reply's headers are in; the body is
  // never read.
  bool headers_only = false;
  // Called once with the final reply's status and headers, before any of its body; answering
  // false ends the transfer there (the reply comes back with body_complete false).
  std::function<bool(uint16_t status, const std::vector<Header>& headers)> on_reply;

  // Which root certificates verify servers: the list built into the program, or the
  // operating system's trust store (the self-update downloads).
  enum class Trust { BuiltIn, System };
  Trust trust = Trust::BuiltIn;

  ProxyChoice proxy;
};

struct Response {
  uint16_t status = 0;
  std::vector<Header> headers;  // of the final reply, in order
  std::string body;             // empty when `on_body` or `headers_only` was used
  std::string url;              // the address that gave the final reply
  bool body_complete = true;    // false when the body could not be read to its end
  std::string body_error;       // why, when body_complete is false
  // What the request carried that nothing made from this reply may show (set by the website
  // client: the bearer token, a refresh token or code in the body), and the reply's fields whose
  // values its log record hides.
  std::vector<std::string> secrets;
  std::vector<std::string> private_fields;

  // First header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct TransferError {
  enum class Kind { Url, Connect, Timeout, Tls, TooManyRedirects, BodyTooLarge, Aborted, Other };
  Kind kind = Kind::Other;
  std::string message;  // libcurl's description (never carries request headers)
};

// Where a request goes, as a redirect rule compares it: lowercase scheme and host, and the
// port with the scheme's default filled in.
struct Origin {
  std::string scheme, host, port;
};
struct RedirectRule {
  bool drop_credentials = false;  // Authorization, Cookie and Proxy-Authorization go
  bool switch_to_get = false;     // the next hop is a GET without a body
};
// What a redirect with `status` from `from` to `to` keeps of a `method` request.
RedirectRule redirect_rule(const Origin& from, const Origin& to, uint16_t status, std::string_view method);

std::expected<Response, TransferError> perform(const TransferOptions& options);

// Checks an address: absolute, scheme http or https, with a host. Answers the error text.
std::optional<std::string> check_url(std::string_view url);

// The origin of an address that passes check_url (an IPv6 host in brackets), or why it does
// not pass.
common::Result<Origin> url_origin(std::string_view url);

// The address without its query, fragment and user information: safe for logs and errors.
std::string redact_url(std::string_view url);

// Prepares libcurl once for the process (also done on first use).
void global_init();

}  // namespace http
