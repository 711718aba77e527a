/*
 * Supplies the text handling around a browser sign-in. A random state goes into the address the
 * browser opens, and the callback's query is later split and decoded into the code and state.
 * Nothing here compares the returned state with the one sent; that is left to the caller. The two
 * page builders escape their variable text before it enters the HTML.
 */
#include "auth/callback.hpp"

#include <optional>

#include <fmt/format.h>
#include <sodium.h>

#include "common/hex.hpp"
#include "common/text.hpp"
#include "http/client.hpp"

namespace auth {

std::string generate_state_token() {
  // sodium_init is idempotent and thread-safe; randombytes reads the system's entropy.
  if (sodium_init() < 0) std::abort();
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // The length macro counts the terminating NUL: 32 bytes give 43 characters, so the buffer holds
  // 44. The return statement relies on that NUL to build the string.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // Clears the raw bytes once they are encoded; sodium_memzero is used because the compiler may
  // not drop it as a dead store.
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

std::string build_launcher_auth_url(std::string_view state, uint16_t port) {
  return fmt::format("{}/launcher-auth?state={}&port={}", http::website_base(), common::text::percent_encode(state),
                     port);
}

// Works in two stages: escapes become raw bytes, and only the complete byte string is checked as
// UTF-8. Checking byte by byte would break characters spread over several escapes, such as
// "%C3%A9" for "é".
std::string form_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && common::hex::digit_value(value[i + 1]) >= 0 &&
               common::hex::digit_value(value[i + 2]) >= 0) {
      // For "%C3" the digits are 12 and 3, so the byte is 12 * 16 + 3 = 195.
      bytes += static_cast<char>(common::hex::digit_value(value[i + 1]) * 16 + common::hex::digit_value(value[i + 2]));
      // Passes the two digits; the loop's own increment passes the "%".
      i += 2;
    } else {
      // Also takes a "%" too close to the end: in "a%4" the bounds test fails and the "%" is
      // copied, then the "4".
      bytes += c;
    }
  }
  return common::text::lossy(bytes);
}

common::Result<CallbackParams> parse_callback_query(std::string_view target) {
  size_t q = target.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  std::optional<std::string> code, state;
  while (!query.empty()) {
    size_t amp = query.find('&');
    // With no "&" left, `amp` is npos and substr takes the whole rest, so the last piece needs no
    // special case.
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces come from "&&" or a leading "&" and are passed over.
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // Keys are compared as received, without decoding; only values are decoded. A piece without
    // "=" is all key and has an empty value.
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "code")
      code = form_decode(value);
    else if (key == "state")
      state = form_decode(value);
  }
  // Absent and empty are told apart: "?state=x" gives "missing code", while "?code&state=x" sets
  // an empty code and gives "empty code or state".
  if (!code) return common::fail("missing code");
  if (!state) return common::fail("missing state");
  if (code->empty() || state->empty()) return common::fail("empty code or state");
  return CallbackParams{std::move(*code), std::move(*state)};
}

// Goes over the input once and never rereads its output, so the "&" of an inserted entity is not
// escaped again: "a<b" becomes "a&lt;b".
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {
constexpr std::string_view kHtml = "text/html; charset=utf-8";
}

loopback::Response error_page(uint16_t status, std::string_view message) {
  std::string body = fmt::format(
      "<!doctype html><html lang=\"fr\"><head><meta charset=\"utf-8\"><title>Erreur</title>\n"
      "</head><body style=\"font-family:-apple-system,sans-serif;padding:2rem;background:#0b0d14;color:#f3efe2\">\n"
      "<h1>Connexion échouée</h1><p>{}</p></body></html>",
      html_escape(message));
  return loopback::Response{status, std::string(kHtml), std::move(body)};
}

loopback::Response success_page(std::string_view nickname) {
  // This is a fmt format string: every literal brace in the CSS and script must be doubled, and
  // the single "{}" takes the nickname. The raw literal ends at the first closing parenthesis
  // followed directly by a double quote, so the page must not contain that pair.
  std::string body = fmt::format(R"(<!doctype html>
<html lang="fr">
<head>
<meta charset="utf-8">
<title>Connecté à Lunvar</title>
<meta name="viewport" content="width=device-width,initial-scale=1">
<style>
:root {{ color-scheme: dark; font-family: -apple-system, "Segoe UI", system-ui, sans-serif; }}
body {{ margin: 0; min-height: 100vh; display: grid; place-items: center; background: radial-gradient(circle at 30% 20%, #1a1f2e, #0b0d14); color: #f3efe2; }}
.card {{ background: rgba(255,255,255,0.04); border: 1px solid rgba(255,255,255,0.08); border-radius: 14px; padding: 2.5rem 3rem; text-align: center; max-width: 26rem; }}
h1 {{ margin: 0 0 0.5rem; font-weight: 600; }}
p {{ margin: 0.4rem 0; opacity: 0.8; }}
.check {{ width: 56px; height: 56px; border-radius: 50%; margin: 0 auto 1rem; background: #4ade80; color: #052e16; font-size: 28px; font-weight: 700; display: grid; place-items: center; }}
</style>
</head>
<body>
<div class="card">
<div class="check">✓</div>
<h1>Bienvenue, {}</h1>
<p>La connexion au launcher est terminée.</p>
<p>Tu peux fermer cet onglet et revenir au launcher.</p>
</div>
<script>window.addEventListener("load", function () {{ setTimeout(function () {{ window.close(); }}, 1500); }});</script>
</body>
</html>)",
                                 html_escape(nickname));
  return loopback::Response{200, std::string(kHtml), std::move(body)};
}

}  // namespace auth
