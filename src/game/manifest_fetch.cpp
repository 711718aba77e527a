#include "game/manifest_fetch.hpp"

#include <fmt/format.h>

#include "sys/environment.hpp"
#include "http/transfer.hpp"

// The CDN hosts of the two channels (settings of the build).
#ifndef BRIVANE_LIVE_CDN_HOST
#define BRIVANE_LIVE_CDN_HOST "cdn.lunvar.fr"
#endif
#ifndef BRIVANE_BETA_CDN_HOST
#define BRIVANE_BETA_CDN_HOST "cdn-beta.lunvar.fr"
#endif

namespace game::install {

namespace {

using common::Error;

// One GET as this fetch makes it. `display` is the address without the token query; every
// error names that one.
common::Result<http::Response> get(const std::string& request, const std::string& display, const CdnToken* token) {
  http::TransferOptions o;
  o.method = "GET";
  o.url = request;
  o.connect_timeout = std::chrono::milliseconds(0);  // the client's own default
  o.total_timeout.reset();
  o.follow_redirects = true;
  o.max_redirects = 10;
  o.proxy.kind = http::ProxyChoice::Kind::Environment;
  auto r = http::perform(o);
  auto clean = [&](std::string text) {
    if (token) text = cdn_token::scrub(text, *token);
    return text;
  };
  if (!r) return common::fail(Error(clean(r.error().message)).context(fmt::format("GET {}", display)));
  uint16_t st = r->status;
  if (st >= 400 && st <= 499)
    return common::failf("HTTP status client error ({}) for url ({})", status_line(st), display);
  if (st >= 500 && st <= 599)
    return common::failf("HTTP status server error ({}) for url ({})", status_line(st), display);
  if (!r->body_complete)
    return common::fail(
        Error(clean(r->body_error)).context(fmt::format("error reading response body for url ({})", display)));
  return std::move(*r);
}

// Length of a white-space character encoded at the start (or, with `back`, the end) of `s`.
size_t space_len(std::string_view s, bool back) {
  auto is_space = [](uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
  };
  auto decode = [](std::string_view t, uint32_t& cp) -> size_t {
    if (t.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
    unsigned char c = b(0);
    if (c < 0x80) {
      cp = c;
      return 1;
    }
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || t.size() < n) return 0;
    cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (size_t i = 1; i < n; ++i) {
      if ((b(i) & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (b(i) & 0x3F);
    }
    return n;
  };
  uint32_t cp = 0;
  if (!back) {
    size_t n = decode(s, cp);
    return n && is_space(cp) ? n : 0;
  }
  for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (decode(tail, cp) == n) return is_space(cp) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string manifest_url_for(Channel channel) {
  if (channel == Channel::Beta) {
    if (auto v = sys::environment::get_unicode("BRIVANE_GAME_BETA_MANIFEST_URL")) return *v;
    return fmt::format("https://{}/manifest-beta.json", BRIVANE_BETA_CDN_HOST);
  }
  if (auto v = sys::environment::get_unicode("BRIVANE_GAME_MANIFEST_URL")) return *v;
  return fmt::format("https://{}/manifest-latest.json", BRIVANE_LIVE_CDN_HOST);
}

std::string_view trim_unicode_space(std::string_view text) {
  while (size_t n = space_len(text, false)) text.remove_prefix(n);
  while (size_t n = space_len(text, true)) text.remove_suffix(n);
  return text;
}

std::string status_line(uint16_t status) {
  const char* reason = nullptr;
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return reason ? fmt::format("{} {}", status, reason) : std::to_string(status);
}

common::Result<VerifiedManifest> fetch_and_verify_manifest_for(Channel channel, const CdnToken* token) {
  const std::string url = manifest_url_for(channel);
  const std::string sig_url = url + ".sig";
  const std::string url_req = token ? token->apply(url) : url;
  const std::string sig_req = token ? token->apply(sig_url) : sig_url;

  TRY(http::Response body, get(url_req, url, token));
  TRY(http::Response sig, get(sig_req, sig_url, token));

  std::string_view signature = trim_unicode_space(sig.body);
  TRY_STATUS(verify_manifest_bytes(body.body, signature));

  auto parsed = Manifest::parse(body.body);
  if (!parsed) return common::fail(std::move(parsed.error()).context("manifest JSON parse failed"));
  return VerifiedManifest{std::move(*parsed), std::move(body.body)};
}

}  // namespace game::install
