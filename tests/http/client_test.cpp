// The website API client against the stand-in website.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "sys/environment.hpp"
#include "http/client.hpp"
#include "support/site.hpp"
#include "sys/build_config.hpp"

using http::Json;
using nlohmann::json;

namespace {

// Each key is a method and a path, each value the answer: a status with an optional body, headers
// or delay. The entries for empty401 and nocontent have no body key, which is how the tests get
// empty replies, and the loop entry redirects to itself, so only the client's own redirect limit
// can end it.
json script() {
  return json{
      {"GET /api/ok", {{"status", 200}, {"body", {{"a", 1}, {"b", {1, 2}}}}}},
      {"GET /api/boom", {{"status", 500}, {"body", "boom"}}},
      {"GET /api/empty401", {{"status", 401}}},
      {"GET /api/nocontent", {{"status", 204}}},
      {"GET /api/notjson", {{"status", 200}, {"body", "<html>hi</html>"}}},
      {"GET /api/other", {{"status", 200}, {"body", {{"other", 1}}}}},
      {"GET /api/slow", {{"status", 200}, {"body", {{"late", true}}}, {"delay", 3}}},
      {"GET /api/redirect", {{"status", 302}, {"headers", {{"Location", "/api/ok"}}}}},
      {"GET /api/loop", {{"status", 302}, {"headers", {{"Location", "/api/loop"}}}}},
      {"GET /api/ftp", {{"status", 302}, {"headers", {{"Location", "ftp://127.0.0.1/x"}}}}},
      {"GET /api/close", {{"close", true}}},
      // gzip of {"a":1}: never decompressed, so it is not JSON to us.
      {"GET /api/gzip",
       {{"status", 200},
        {"headers", {{"Content-Encoding", "gzip"}}},
        {"body_base64", "H4sIAAAAAAAAA6tWSlSyMqwFAMRcdAoHAAAA"}}},
      {"POST /api/echo", {{"status", 200}, {"body", {{"ok", true}}}}},
      {"POST /api/see-other", {{"status", 303}, {"headers", {{"Location", "/api/ok"}}}}},
      {"GET /ping", {{"status", 500}, {"body", "down"}}},
  };
}

// The tests share one running site, so a test sees only its own traffic because SetUp clears the
// record of requests first. Routes added with set_route outlive that reset: the one added in
// SetUpTestSuite is still served after it.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new testing_support::Site(script());
    // The port must be known before the next route is built, because its Location holds the full
    // address. That is why this route is added here and not listed in script().
    ASSERT_GT(site_->port(), 0);
    // A site on another host name (same server): redirects there must not carry credentials.
    site_->set_route("GET /api/to-other-host",
                     {{"status", 302},
                      {"headers", {{"Location", "http://localhost:" + std::to_string(site_->port()) + "/api/ok"}}}});
  }
  static void TearDownTestSuite() {
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    // The three extra slashes make the fixture tests run through the trimming in join_url as well:
    // the base plus "///" joined with "/api/ok" must still reach the path "/api/ok".
    sys::environment::set("BRIVANE_WEBSITE_BASE", site_->base() + "///");
    // The shared settings take their proxy from the environment, so a proxy configured on the
    // machine would otherwise receive these requests instead of the site.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      sys::environment::unset(v);
    site_->reset();
  }
  // With nothing recorded this returns a null value instead of calling back() on an empty array. A
  // lookup in it gives null too, so a null check on a header shows something only beside a check,
  // such as the path, that a request arrived.
  static json last_request() {
    json r = site_->requests();
    return r.empty() ? json() : r.back();
  }
  static testing_support::Site* site_;
};
testing_support::Site* ClientTest::site_ = nullptr;

}  // namespace

TEST(HttpJoin, Slashes) {
  EXPECT_EQ(http::join_url("https://x.y///", "/api/a"), "https://x.y/api/a");
  EXPECT_EQ(http::join_url("https://x.y", "//api"), "https://x.y//api");
  EXPECT_EQ(http::join_url("https://x.y", "api"), "https://x.y/api");
  EXPECT_EQ(http::join_url("https://x.y/", ""), "https://x.y/");
  EXPECT_EQ(http::join_url("", "/api"), "/api");
}

TEST(HttpClient, SharedSettings) {
  const http::TransferOptions& o = http::client_settings();
  EXPECT_EQ(o.user_agent, "LunvarLauncher/1.2.0 (macos x86_64)");
  EXPECT_EQ(o.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(o.total_timeout, std::chrono::milliseconds(30000));
  EXPECT_TRUE(o.follow_redirects);
  EXPECT_EQ(o.max_redirects, 10);
  EXPECT_EQ(o.proxy.kind, http::ProxyChoice::Kind::Environment);
  // The builder's address is already joined with the base. The expected value goes through
  // website_base() too, so the check holds whatever the variable contains; no fixture sets it for
  // this test.
  EXPECT_EQ(http::request("GET", "/x").url(), http::join_url(http::website_base(), "/x"));
}

// An HttpError has three views: display() is the short text, source() the underlying cause,
// debug() the structured form. For a JSON error the short text leaves the detail out and only
// source() gives it; a status error has no source, since its body is already in the text.
TEST(HttpError, Texts) {
  EXPECT_EQ(http::HttpError::status(500, "boom").display(), "server returned 500: boom");
  // An empty body still leaves the colon and the space, and the 401 case in ReplyRules relies on
  // exactly this text.
  EXPECT_EQ(http::HttpError::status(401, "").display(), "server returned 401: ");
  EXPECT_EQ(http::HttpError::network("x").display(), "network error: x");
  EXPECT_EQ(http::HttpError::json("missing field `id`").display(), "invalid JSON response");
  EXPECT_EQ(http::HttpError::json("missing field `id`").source(), "missing field `id`");
  EXPECT_FALSE(http::HttpError::status(500, "boom").source());
  EXPECT_EQ(http::HttpError::status(500, "boom").debug(), "Status { status: 500, body: \"boom\" }");
}

TEST_F(ClientTest, SendsTheUserAgentAndNoAuthorizationUnlessAsked) {
  auto r = http::get_json("/api/ok");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, Json::parse(R"({"a":1,"b":[1,2]})"));
  json req = last_request();
  EXPECT_EQ(req["path"], "/api/ok");
  EXPECT_EQ(req["user_agent"], "LunvarLauncher/1.2.0 (macos x86_64)");
  // Null stands for a header that was not sent. The token is an optional second argument of
  // get_json, and the client puts "Bearer " in front of it.
  EXPECT_TRUE(req["authorization"].is_null());
  EXPECT_TRUE(req["accept_encoding"].is_null()) << "no compressed replies are asked for";

  ASSERT_TRUE(http::get_json("/api/ok", "tok-123"));
  EXPECT_EQ(last_request()["authorization"], "Bearer tok-123");
}

TEST_F(ClientTest, ConnectionsAreReused) {
  ASSERT_TRUE(http::get_json("/api/ok"));
  ASSERT_TRUE(http::get_json("/api/ok", "t"));
  json reqs = site_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The peer port is the client's end of the connection, so equal ports mean both requests used
  // the same one. Only the second carries a token, which shows that a differing header does not
  // force a new connection.
  EXPECT_EQ(reqs[0]["peer_port"], reqs[1]["peer_port"]);
}

TEST_F(ClientTest, ReplyRules) {
  struct Case {
    const char* path;
    std::string display_prefix;  // empty: success
  };
  // A 200 reply whose body does not parse is reported as a network error, not as invalid JSON;
  // that other text is kept for JSON that parses but does not fit the wanted record. The loop ends
  // at the limit of 10 redirects in the shared settings.
  const Case cases[] = {
      {"/api/boom", "server returned 500: boom"},
      {"/api/empty401", "server returned 401: "},
      {"/api/notjson", "network error: error decoding response body: "},
      {"/api/gzip", "network error: error decoding response body: "},
      {"/api/close", "network error: "},
      {"/api/ftp", "network error: "},
      {"/api/loop", "network error: too many redirects"},
  };
  for (const auto& c : cases) {
    auto r = http::get_json(c.path, "secret-token");
    ASSERT_FALSE(r) << c.path;
    std::string d = r.error().display();
    // Only the start is compared, because the rest comes from the parser or the transport and may
    // vary. A text shorter than the prefix is no problem for substr and simply fails the
    // comparison.
    EXPECT_EQ(d.substr(0, c.display_prefix.size()), c.display_prefix) << c.path << ": " << d;
    EXPECT_EQ(d.find("secret-token"), std::string::npos) << d;
    // The 401 reply has no body, so here the whole text is known and can be compared exactly,
    // along with the kind and the number.
    if (c.display_prefix == "server returned 401: ") {
      EXPECT_EQ(d, c.display_prefix);
      EXPECT_EQ(r.error().kind(), http::HttpError::Kind::Status);
      EXPECT_EQ(r.error().status(), 401);
    }
  }
  auto nc = http::get_json("/api/nocontent");
  ASSERT_TRUE(nc);
  // An empty 204 reply is a success holding JSON null, not a decoding error, so callers must
  // expect null in a successful result.
  EXPECT_TRUE(nc->is_null());
  auto redirected = http::get_json("/api/redirect");
  ASSERT_TRUE(redirected);
  EXPECT_EQ((*redirected)["a"], 1);
}

TEST_F(ClientTest, RecordsThatDoNotFitAreInvalidJson) {
  struct Needs {
    int64_t id;
  };
  // get_json_as first fetches the JSON and then hands it to this reader; a failure returned here
  // becomes an InvalidJson error. The object check comes first because the nocontent reply arrives
  // as null, while the other reply is an object without an id.
  auto read = [](const Json& v) -> common::Result<Needs> {
    if (!v.is_object() || !v.contains("id")) return common::fail("missing field `id`");
    return Needs{v["id"].get<int64_t>()};
  };
  for (const char* path : {"/api/nocontent", "/api/other"}) {
    auto r = http::get_json_as<Needs>(path, std::nullopt, read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid JSON response") << path;
    EXPECT_EQ(r.error().kind(), http::HttpError::Kind::InvalidJson);
  }
}

TEST_F(ClientTest, PostSendsCompactJson) {
  auto r = http::post_json("/api/echo", Json::parse(R"({"code":"c","n":[1, 2]})"), "tk");
  ASSERT_TRUE(r) << r.error().display();
  json req = last_request();
  EXPECT_EQ(req["method"], "POST");
  // The space in "[1, 2]" is gone, so the body is written anew from the parsed value, with the
  // keys in the order given.
  EXPECT_EQ(req["body"], R"({"code":"c","n":[1,2]})");
  EXPECT_EQ(req["content_type"], "application/json");
  EXPECT_EQ(req["authorization"], "Bearer tk");

  // A null body is still a body: the four characters "null" are sent, not an empty request.
  ASSERT_TRUE(http::post_json("/api/echo", nullptr));
  EXPECT_EQ(last_request()["body"], "null");
  // 303 after a POST continues as a GET without the body.
  ASSERT_TRUE(http::post_json("/api/see-other", Json::object()));
  // The POST and the request that follows it are both recorded, so the last entry is the one made
  // after the redirect.
  json reqs = site_->requests();
  EXPECT_EQ(reqs.back()["method"], "GET");
  EXPECT_EQ(reqs.back()["path"], "/api/ok");
}

TEST_F(ClientTest, AReplyStartingWithAByteOrderMarkIsNotJson) {
  site_->set_route("GET /api/bom", {{"status", 200}, {"body_base64", "77u/eyJhIjoxfQ=="}});  // BOM + {"a":1}
  auto r = http::get_json("/api/bom");
  ASSERT_FALSE(r);
  // The JSON behind the mark is valid, yet the reply is refused at its very first position and
  // counted as a decoding failure, which has the kind Network.
  EXPECT_EQ(r.error().kind(), http::HttpError::Kind::Network);
  EXPECT_EQ(r.error().display(), "network error: error decoding response body: expected value at line 1 column 1");
}

TEST_F(ClientTest, AReplyNestedTooDeepIsRefusedBeforeParsing) {
  // 100,000 nested arrays would overflow the stack while the parser builds its ordered copy.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  site_->set_route("GET /api/deep", {{"status", 200}, {"body", deep}});
  auto r = http::get_json("/api/deep");
  ASSERT_FALSE(r);
  // The body is one line of brackets, so column 513 is the 513th opening bracket. The depth check
  // stops there, long before the 100,000th.
  EXPECT_EQ(r.error().display(),
            "network error: error decoding response body: recursion limit exceeded at line 1 column 513");
}

TEST_F(ClientTest, AuthorizationStaysOnItsHost) {
  ASSERT_TRUE(http::get_json("/api/redirect", "tok"));
  json reqs = site_->requests();
  // The redirect and the request that follows it are recorded separately, so index 0 is the first
  // hop and index 1 the second.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["authorization"], "Bearer tok") << "same host keeps it";

  // Without this the two earlier requests would still be in the list, and the count and the
  // indexes below would be off.
  site_->reset();
  ASSERT_TRUE(http::get_json("/api/to-other-host", "tok"));
  reqs = site_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["authorization"], "Bearer tok");
  EXPECT_TRUE(reqs[1]["authorization"].is_null()) << "another host never gets it";
}

TEST_F(ClientTest, TimeOuts) {
  auto start = std::chrono::steady_clock::now();
  auto r = http::request("GET", "/api/slow").timeout(std::chrono::milliseconds(400)).send();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), http::HttpError::Kind::Network);
  EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
  // The bound lies between the 400 ms limit and the site's 3 s delay, so passing it means the
  // limit ended the request and not the late answer.
  EXPECT_LT(took, std::chrono::milliseconds(2500));

  // Without its own time-out the request waits for the slow reply (the shared 30 s applies).
  auto slow = http::get_json("/api/slow");
  ASSERT_TRUE(slow) << slow.error().display();
}

TEST_F(ClientTest, BaseAddressFromTheEnvironment) {
  sys::environment::set("BRIVANE_WEBSITE_BASE", "");
  // A variable that is set but empty counts as an empty base and does not fall back to the
  // built-in address. The request then goes to "/api/ok", which names no host, and fails as a
  // network error. Only unsetting the variable brings the built-in base back.
  EXPECT_EQ(http::website_base(), "");
  auto r = http::get_json("/api/ok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), http::HttpError::Kind::Network);
  sys::environment::unset("BRIVANE_WEBSITE_BASE");
  EXPECT_EQ(http::website_base(), sys::build_config::website_base);
}

TEST_F(ClientTest, ProxyFromTheEnvironment) {
  // Every request goes to the proxy: the stand-in site answers for the absolute address.
  sys::environment::set("HTTP_PROXY", site_->base());
  // Names under .invalid are reserved and never resolve, so a successful reply can only have come
  // through the proxy.
  sys::environment::set("BRIVANE_WEBSITE_BASE", "http://example.invalid");
  auto r = http::get_json("/api/ok");
  // Cleared before the assertion, because a failing ASSERT leaves the function and would skip a
  // later cleanup.
  sys::environment::unset("HTTP_PROXY");
  ASSERT_TRUE(r) << r.error().display();
}

TEST_F(ClientTest, HealthPing) {
  // Blank after trimming Unicode white space (no-break and em spaces included): switched off.
  sys::environment::set("BRIVANE_HEALTH_PING_URL", " \u00A0\u2003\t");
  EXPECT_FALSE(http::spawn_health_ping());
  sys::environment::set("BRIVANE_HEALTH_PING_URL", site_->base() + "/ping");
  EXPECT_TRUE(http::spawn_health_ping());
  json reqs;
  // The ping runs in the background, so the test polls for up to 200 times 50 ms, 10 s in all. The
  // count of one afterwards also shows that the blank address sent nothing.
  for (int i = 0; i < 200 && reqs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reqs = site_->requests();
  }
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["path"], "/ping");
  EXPECT_TRUE(reqs[0]["authorization"].is_null());
  EXPECT_EQ(reqs[0]["user_agent"], "LunvarLauncher/1.2.0 (macos x86_64)");
  sys::environment::unset("BRIVANE_HEALTH_PING_URL");
}

TEST(HttpTls, CertificatesAreVerified) {
  // A self-signed certificate is trusted by nothing built in.
  testing_support::Site tls(
      testing_support::Site::Options{.script = json{{"GET /api/ok", {{"status", 200}, {"body", {{"a", 1}}}}}},
                                     .tls = true});
  ASSERT_GT(tls.port(), 0);
  sys::environment::set("BRIVANE_WEBSITE_BASE", tls.base());
  auto r = http::get_json("/api/ok", "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), http::HttpError::Kind::Network);
  // The text must name the certificate, so that a refused connection or another network failure
  // cannot pass for a failed verification.
  EXPECT_NE(r.error().display().find("certificate"), std::string::npos) << r.error().display();
  sys::environment::unset("BRIVANE_WEBSITE_BASE");
}

TEST(HttpTransfer, BodyCapAndAbort) {
  testing_support::Site site(json{{"GET /big", {{"status", 200}, {"body", std::string(100000, 'x')}}},
                                  {"GET /slow", {{"status", 200}, {"body", "x"}, {"delay", 5}}}});
  http::TransferOptions o;
  o.url = site.base() + "/big";
  // The reply has 100,000 bytes, far over this cap. Passing the cap does not make perform() fail:
  // the result is still there, and the caller must look at body_complete and body_error to learn
  // that the body was cut off.
  o.max_body = 1000;
  auto r = http::perform(o);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->body_complete);
  EXPECT_NE(r->body_error.find("larger than 1000"), std::string::npos);

  size_t seen = 0;
  o.max_body = UINT64_MAX;
  // With a callback the data goes to it in chunks and the result's body stays empty, so memory use
  // need not grow with the reply. Returning true lets the transfer go on.
  o.on_body = [&](std::string_view chunk) {
    seen += chunk.size();
    return true;
  };
  r = http::perform(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body_complete);
  EXPECT_EQ(seen, 100000u);
  EXPECT_TRUE(r->body.empty());

  http::TransferOptions slow;
  slow.url = site.base() + "/slow";
  auto start = std::chrono::steady_clock::now();
  // The site holds its answer back for 5 s, so the callback has to be asked while no data is
  // arriving. Stopping this way gives an error of kind Aborted, not a partial result, and the 3 s
  // bound rules out waiting for the answer.
  slow.should_abort = [&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); };
  auto a = http::perform(slow);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, http::TransferError::Kind::Aborted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// redact_url drops the user, password, query and fragment but keeps the port; text that is no
// address is cut at the question mark. check_url returns the problem it found, so a value means
// refused and an empty result means accepted.
TEST(HttpTransfer, RedactsAddresses) {
  EXPECT_EQ(http::redact_url("https://u:p@cdn.x:8443/a/b?token=s#f"), "https://cdn.x:8443/a/b");
  EXPECT_EQ(http::redact_url("not a url?token=s"), "not a url");
  EXPECT_TRUE(http::check_url("ftp://x/y").has_value());
  EXPECT_TRUE(http::check_url("/relative").has_value());
  EXPECT_FALSE(http::check_url("http://127.0.0.1:1/x").has_value());
}
