// The sign-in server's HTTP without a socket: where a head ends, what counts as a request
// head, the announced body, and the answer's bytes.
#include "auth/loopback_http.hpp"

#include <gtest/gtest.h>

namespace {

namespace loopback = auth::loopback;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The end is the offset just past the empty line, so it also says where the body starts. Lines may
// end in CRLF or in a bare LF, even mixed within one head; a head whose empty line is not complete
// yet gives npos.
TEST(LoopbackHttp, WhereTheHeadEnds) {
  struct Case {
    std::string_view received;
    size_t end;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: x\n\nbody", 24},
      {"GET / HTTP/1.1\n\r\n", 17},  // an LF line, then a CRLF empty line
      {"GET / HTTP/1.1\r\nHost: x\r\n", std::string_view::npos},
      {"GET / HTTP/1.1\r\n\r", std::string_view::npos},
      {"", std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback::find_head_end(c.received), c.end) << c.received;
}

TEST(LoopbackHttp, RequestHeads) {
  struct Case {
    std::string_view head;
    bool is_request;
    // The defaults serve two kinds of case: refused heads, whose fields are never compared, and
    // accepted heads without headers, which must parse to an empty list.
    std::string method = "", target = "";
    Headers headers = {};
  };
  const Case cases[] = {
      {"GET /cb?code=1&state=s HTTP/1.1\r\nHost: 127.0.0.1:4000\r\nAccept:  */*\t\r\n\r\n", true, "GET",
       "/cb?code=1&state=s", Headers{{"Host", "127.0.0.1:4000"}, {"Accept", "*/*"}}},
      {"POST / HTTP/1.0\nContent-Length: 5\nX-Empty:\n\n", true, "POST", "/",
       Headers{{"Content-Length", "5"}, {"X-Empty", ""}}},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", true, "GET", "/"},  // empty lines before the request line
      {"get /x HTTP/1.1\r\n\r\n", true, "get", "/x"},        // a method is any token
      {"", false},
      {"\r\n\r\n", false},
      {"HELLO\r\n\r\n", false},
      {"GET /\r\n\r\n", false},
      {"GET / HTTP/2\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\n\r\n", false},  // two spaces: an empty target
      {"GET / HTTP/1.1 x\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\n\r\n", false},
      {"GET /a\x7f HTTP/1.1\r\n\r\n", false},
      {"GET /a\tb HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto r = loopback::parse_head(c.head);
    // An assertion, so that a wrong verdict ends the test before the fields are compared with
    // defaults.
    ASSERT_EQ(r.has_value(), c.is_request) << c.head;
    if (!r) continue;
    EXPECT_EQ(r->method, c.method) << c.head;
    EXPECT_EQ(r->target, c.target) << c.head;
    EXPECT_EQ(r->headers, c.headers) << c.head;
  }
}

TEST(LoopbackHttp, HeadersByNameTheBodyAndTheInterimAnswer) {
  // Adds the empty line itself, so each header line passed in must bring its own CRLF. A failed
  // parse is reported and gives an empty request, since a lambda that returns a value cannot use
  // ASSERT.
  auto with = [](std::string header_lines) {
    auto r = loopback::parse_head("POST / HTTP/1.1\r\n" + header_lines + "\r\n");
    EXPECT_TRUE(r.has_value()) << header_lines;
    return r.value_or(loopback::Request{});
  };
  loopback::Request r = with("content-LENGTH: 12\r\nContent-Length: 99\r\nEXPECT: 100-Continue\r\n");
  EXPECT_EQ(r.header("Content-Length"), "12") << "the first of that name, in any case";
  EXPECT_EQ(r.header("Host"), std::nullopt);
  EXPECT_EQ(r.content_length(), 12u);
  EXPECT_TRUE(r.expects_continue());

  struct Case {
    std::string header_lines;
    std::optional<uint64_t> length;
    bool expects_continue;
  };
  // The two long numbers are UINT64_MAX and one more: the second must count as no length instead
  // of wrapping round to 0. A sign, a list or a hex prefix also gives no length, and Expect has to
  // match as a whole value.
  const Case cases[] = {
      {"", std::nullopt, false},
      {"Content-Length: 0\r\n", 0, false},
      {"Content-Length: 18446744073709551615\r\n", UINT64_MAX, false},
      {"Content-Length: 18446744073709551616\r\n", std::nullopt, false},
      {"Content-Length: -1\r\n", std::nullopt, false},
      {"Content-Length: +5\r\n", std::nullopt, false},
      {"Content-Length: 5, 5\r\n", std::nullopt, false},
      {"Content-Length: 0x5\r\n", std::nullopt, false},
      {"Expect: 100-continue, x\r\n", std::nullopt, false},
      {"Expect: 200-ok\r\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    loopback::Request q = with(c.header_lines);
    EXPECT_EQ(q.content_length(), c.length) << c.header_lines;
    EXPECT_EQ(q.expects_continue(), c.expects_continue) << c.header_lines;
  }
}

// An empty content type leaves its header out, but the length is still sent when it is 0. A status
// without a known phrase, such as 299, is sent as Unknown.
TEST(LoopbackHttp, AnswersCloseTheirConnection) {
  EXPECT_EQ(loopback::response_bytes({200, "text/plain", "hi"}),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nhi");
  EXPECT_EQ(loopback::response_bytes({500, "", ""}),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(loopback::response_bytes({431, "", ""}).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  EXPECT_TRUE(loopback::response_bytes({299, "", ""}).starts_with("HTTP/1.1 299 Unknown\r\n"));
}

}  // namespace
