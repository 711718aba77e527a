/*
 * Turns received bytes into a Request and a Response into bytes to send, keeping no state between
 * calls. A caller runs find_head_end on all it has received so far and, once that gives an index,
 * passes exactly that prefix to parse_head; what follows is body. Parsing works on views into the
 * caller's buffer and copies the accepted parts into the Request, which therefore outlives the
 * buffer.
 */
#include "auth/loopback_http.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/numeric.hpp"
#include "common/text.hpp"

namespace auth::loopback {

namespace {

using common::text::iequals_ascii;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61), while '[' becomes
  // '{' and stays outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  // all_of is true for an empty range, so the empty string is refused separately.
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// The head's lines, each without its line end (CRLF or LF).
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = std::min(head.find('\n'), head.size());
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Clamped because a last line without a line feed has nl equal to the size, and nl + 1 would
    // pass the end.
    head.remove_prefix(std::min(nl + 1, head.size()));
  }
  return lines;
}

// "METHOD TARGET HTTP/1.x" into `r`; false when the line is not one.
bool read_request_line(std::string_view line, Request& r) {
  size_t sp1 = line.find(' ');
  // A missing first space is carried into sp2, so one npos test covers both.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || !version.starts_with("HTTP/1.")) return false;
  if (std::any_of(target.begin(), target.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
  // `r` is written only after the checks, so a refused line leaves it unchanged.
  r.method = std::string(method);
  r.target = std::string(target);
  return true;
}

}  // namespace

// The view points into this Request's headers and is valid only while they are unchanged.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<uint64_t> Request::content_length() const {
  auto text = header("Content-Length");
  return text ? common::parse_digits<uint64_t>(*text) : std::nullopt;
}

bool Request::expects_continue() const {
  auto expect = header("Expect");
  return expect && iequals_ascii(*expect, "100-continue");
}

size_t find_head_end(std::string_view received) {
  for (size_t i = 0; i < received.size(); ++i) {
    if (received[i] != '\n') continue;
    if (i + 1 < received.size() && received[i + 1] == '\n') return i + 2;
    // For the bytes A CR LF CR LF, the line feed at index 2 matches here and the result is 5.
    if (i + 2 < received.size() && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::optional<Request> parse_head(std::string_view head) {
  std::vector<std::string_view> lines = head_lines(head);
  auto line = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
  Request r;
  if (line == lines.end() || !read_request_line(*line, r)) return std::nullopt;
  for (++line; line != lines.end(); ++line) {
    std::string_view h = *line;
    // The empty line that ends the head arrives here as an empty entry.
    if (h.empty()) continue;
    if (h.front() == ' ' || h.front() == '\t') return std::nullopt;  // obsolete line folding
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || !is_token(h.substr(0, colon))) return std::nullopt;
    // Split at the first colon, so "X: a:b" gives the value "a:b"; repeated names stay separate
    // entries in arrival order.
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(common::text::trim_ascii(h.substr(colon + 1))));
  }
  return r;
}

std::string response_bytes(const Response& response) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  if (!response.content_type.empty()) out += fmt::format("Content-Type: {}\r\n", response.content_type);
  // Counts bytes, not characters, and is sent as 0 for an empty body.
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += response.body;
  return out;
}

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

}  // namespace auth::loopback
