/*
 * Finds the inline scripts of a page and turns a script's text into the hash source that a
 * content-security policy lists. inline_scripts makes one pass from "<" to "<", stepping over
 * comments; at a script tag it lets read_attributes find where the text begins and script_end
 * where it stops. The text must equal what the browser hashes, byte for byte, or the browser
 * refuses to run the script. That is why the small helpers follow the HTML parser's rules on case,
 * blanks, quotes and line ends.
 */
#include "shell/pages/html_scripts.hpp"

#include <sodium.h>

namespace shell::pages {

namespace {

// Folds ASCII letters only and ignores the locale, as HTML does for tag and attribute names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `word` must be given in lower case, since only the page's side is folded. `at` must not exceed
// s.size(), or the unsigned subtraction would wrap; callers pass positions returned by find.
bool starts_with_ci(std::string_view s, size_t at, std::string_view word) {
  if (s.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[at + i]) != word[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where the raw text of a script element ends: the next "</script" followed by a blank, "/"
// or ">", or the end of the page.
size_t script_end(std::string_view html, size_t from) {
  for (size_t i = html.find('<', from); i != std::string_view::npos; i = html.find('<', i + 1)) {
    if (!starts_with_ci(html, i, "</script")) continue;
    // 8 is the length of "</script". The character after it decides: "</script >" ends the
    // element, "</scripts>" is still script text.
    size_t after = i + 8;
    if (after == html.size() || is_space(html[after]) || html[after] == '/' || html[after] == '>') return i;
  }
  return html.size();
}

// Reads the attributes of a start tag from `i` (just after its name) to its ">"; answers the
// position after the ">" and whether a "src" attribute is among them.
size_t read_attributes(std::string_view html, size_t i, bool& has_src) {
  has_src = false;
  while (i < html.size()) {
    while (i < html.size() && (is_space(html[i]) || html[i] == '/')) ++i;
    if (i >= html.size()) break;
    if (html[i] == '>') return i + 1;
    // The name runs to a blank, "=", ">" or "/" and is compared whole, so "data-src" does not
    // count as "src". An attribute without a value, as in "<script src>", does count.
    size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    std::string name;
    for (size_t k = name_start; k < i; ++k) name += lower(html[k]);
    if (name == "src") has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        // A quoted value is skipped as a whole, so the ">" in title="a>b" does not end the tag. If
        // the closing quote is missing, the rest of the page belongs to the value.
        size_t close = html.find(html[i], i + 1);
        i = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return html.size();
}

// "a\r\nb\rc" becomes "a\nb\nc": the LF of a CR LF pair is skipped so that the pair yields one
// line end, not two.
std::string normalise_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // Script tags inside a comment are not elements and must not add a hash. A comment that never
    // closes hides the rest of the page, so the search ends there.
    if (html.compare(i, 4, "<!--") == 0) {
      size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    // 7 is the length of "<script". The position is used only once the name has matched, when it
    // is at most html.size(); the test after it keeps out longer names such as "<scripted>".
    size_t after = i + 7;
    if (starts_with_ci(html, i, "<script") &&
        (after == html.size() || is_space(html[after]) || html[after] == '>' || html[after] == '/')) {
      bool has_src = false;
      size_t body = read_attributes(html, after, has_src);
      size_t end = script_end(html, body);
      // Scripts are kept in page order, repeated and empty ones included; "<script></script>" adds
      // an empty string. The type attribute is not looked at, so data blocks are returned too.
      if (!has_src) out.push_back(normalise_line_ends(html.substr(body, end - body)));
      // Going on from the end of the text keeps a "<script" written inside a script's string from
      // being taken for a new element.
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

std::string script_hash_source(std::string_view script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The 32 digest bytes become 44 characters of padded standard base64, and the length macro
  // counts the closing NUL as well, which lets the buffer be appended as a C string.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

}  // namespace shell::pages
