// Which parts of a request survive a redirect: credentials only to the same scheme, host and
// port (or an https upgrade on the same host), and the method switch to GET.
#include <gtest/gtest.h>

#include "http/transfer.hpp"

using http::Origin;
using http::redirect_rule;

TEST(RedirectRule, CredentialsStayOnlyWithTheSameService) {
  const Origin from{"https", "api.example", "443"};
  struct Case {
    Origin to;
    bool drop;
  } cases[] = {
      {{"https", "api.example", "443"}, false},                                             // same place, another path
      {{"https", "cdn.example", "443"}, true},                                              // another host
      {{"https", "api.example.evil", "443"}, true}, {{"http", "api.example", "80"}, true},  // downgrade
      {{"https", "api.example", "8443"}, true},                                             // another port, same scheme
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "HEAD"}) {
      for (uint16_t status : {uint16_t{301}, uint16_t{302}, uint16_t{303}, uint16_t{307}, uint16_t{308}}) {
        EXPECT_EQ(redirect_rule(from, c.to, status, method).drop_credentials, c.drop)
            << c.to.scheme << "://" << c.to.host << ":" << c.to.port << " " << method << " " << status;
      }
    }
  }
  // An upgrade from http to https on the same host keeps them (the port changes with the scheme).
  EXPECT_FALSE(
      redirect_rule({"http", "api.example", "80"}, {"https", "api.example", "443"}, 302, "GET").drop_credentials);
}

TEST(RedirectRule, MethodSwitchesToGetAsBrowsersDo) {
  const Origin o{"https", "a", "443"};
  struct Case {
    uint16_t status;
    const char* method;
    bool to_get;
  } cases[] = {
      {303, "POST", true},  {303, "PUT", true},   {303, "GET", true},  {303, "HEAD", false},
      {301, "POST", true},  {302, "POST", true},  {301, "PUT", false}, {302, "DELETE", false},
      {307, "POST", false}, {308, "POST", false}, {301, "GET", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redirect_rule(o, o, c.status, c.method).switch_to_get, c.to_get) << c.status << " " << c.method;
}
