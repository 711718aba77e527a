/*
 * Checks that http::status_line joins code and reason phrase for four error codes, and answers
 * just the number for 499 and 200.
 */
#include "http/status.hpp"

#include <gtest/gtest.h>

TEST(HttpStatus, CodeAndReasonPhrase) {
  const std::pair<uint16_t, const char*> cases[] = {
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {499, "499"},
      {200, "200"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(http::status_line(code), text);
}
