// The HTTP/1.1 the sign-in server speaks, without any socket: finding where a request head
// ends, reading it, and writing an answer. The server (loopback_server.hpp) does the serving.
//
//   size_t end = loopback::find_head_end(received);         // npos: the head is not complete
//   std::optional<Request> r = loopback::parse_head(received.substr(0, end));
//   conn.write_all(loopback::response_bytes({200, "text/plain", "hi"}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace auth::loopback {

struct Request {
  std::string method;
  std::string target;  // the request target as received: path and query
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  // The announced body length: a Content-Length of digits only that fits; none otherwise.
  std::optional<uint64_t> content_length() const;
  // Whether the client waits for "100 Continue" before it sends its body.
  bool expects_continue() const;
};

struct Response {
  uint16_t status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
};

// Where the head ends (just past its empty line), or npos. Lines may end in CRLF or LF.
size_t find_head_end(std::string_view received);

// Reads a request head (up to find_head_end). None when it is not one: no request line of a
// method token, a target without blanks or control characters and "HTTP/1.x", separated by
// single spaces; a header line without a token name and ":"; a folded header line. Empty
// lines before the request line are skipped, as RFC 9112 allows; header values lose their
// surrounding blanks.
std::optional<Request> parse_head(std::string_view head);

// The answer's bytes: status line, Content-Type (when given), Content-Length,
// "Cache-Control: no-store" and "Connection: close", then the body.
std::string response_bytes(const Response& response);

// The interim answer to a client that expects it.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// HTTP status reason phrases for the answers this server writes.
std::string_view reason_phrase(uint16_t status);

}  // namespace auth::loopback
