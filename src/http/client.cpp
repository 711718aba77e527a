/*
 * Builds HTTP requests, sends them and turns the replies into JSON or an HttpError. A
 * RequestBuilder starts as a copy of the shared client settings, collects changes through chained
 * setters and hands the result to perform in send; send_json passes the reply on to
 * handle_response, which parses it, hides secrets in errors and writes the debug record. The
 * secrets and private field names travel with the Response, so that step needs no access to the
 * builder. The health ping uses the same builder but stops at send, on a detached task.
 */
#include "common/text.hpp"
#include "http/client.hpp"

#include <fmt/format.h>

#include "sys/environment.hpp"
#include "sys/runtime.hpp"
#include "common/json.hpp"
#include "logging/logging.hpp"
#include "sys/build_config.hpp"

namespace http {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::http", "network"};
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTotalTimeout = std::chrono::seconds(30);
constexpr auto kHealthPingTimeout = std::chrono::seconds(5);
// Website replies are small JSON records; anything this large is not one.
constexpr uint64_t kMaxBody = 64ull << 20;
// Website replies nest a few levels; far deeper ones are hostile.
constexpr size_t kMaxReplyDepth = 512;

}  // namespace

// Built once, at the first request, which also puts global_init ahead of any transfer made through
// a builder. Builders copy the result, so their changes do not reach other requests.
const TransferOptions& client_settings() {
  static const TransferOptions defaults = [] {
    global_init();
    TransferOptions o;
    o.user_agent = user_agent();
    o.connect_timeout = kConnectTimeout;
    o.total_timeout = kTotalTimeout;
    o.follow_redirects = true;
    o.max_redirects = 10;
    o.max_body = kMaxBody;
    o.proxy.kind = ProxyChoice::Kind::Environment;
    return o;
  }();
  return defaults;
}

namespace {

// The JSON library starts its messages with a tag such as "[json.exception.parse_error.101] ";
// this cuts it off, and leaves text without such a tag unchanged.
std::string parser_message(const std::exception& e) {
  std::string msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

// Borrows JSON string escaping, so quotes, backslashes and line breaks in the text come out
// escaped.
std::string debug_quote(std::string_view s) { return Json(std::string(s)).dump(); }

}  // namespace

// The environment is asked on each call, so the variable takes precedence over the built-in base
// without being cached.
std::string website_base() {
  if (auto v = sys::environment::get_unicode("BRIVANE_WEBSITE_BASE")) return *v;
  return std::string(sys::build_config::website_base);
}

const std::string& user_agent() {
  static const std::string ua = fmt::format("LunvarLauncher/{} ({} {})", sys::build_config::version, "macos", "x86_64");
  return ua;
}

// ---- HttpError -----------------------------------------------------------------------------

HttpError HttpError::network(std::string client_error) {
  HttpError e;
  e.kind_ = Kind::Network;
  e.text_ = std::move(client_error);
  return e;
}
HttpError HttpError::status(uint16_t status, std::string body) {
  HttpError e;
  e.kind_ = Kind::Status;
  e.status_ = status;
  e.text_ = std::move(body);
  return e;
}
HttpError HttpError::json(std::string reader_error) {
  HttpError e;
  e.kind_ = Kind::InvalidJson;
  e.text_ = std::move(reader_error);
  return e;
}

// The InvalidJson text leaves out the parser's message; callers get that from source() or debug().
std::string HttpError::display() const {
  switch (kind_) {
    case Kind::Network: return fmt::format("network error: {}", text_);
    case Kind::Status: return fmt::format("server returned {}: {}", status_, text_);
    case Kind::InvalidJson: return "invalid JSON response";
  }
  return {};
}

// For Status, text_ is the server's reply body rather than an underlying error, so there is no
// source to give.
std::optional<std::string> HttpError::source() const {
  if (kind_ == Kind::Status) return std::nullopt;
  return text_;
}

// Consumes the error it is called on. Only text_ can carry foreign text, so the kind and status
// pass through unchanged.
HttpError HttpError::hiding(const std::vector<std::string>& secrets) && {
  text_ = common::text::hide_secrets(std::move(text_), secrets);
  return std::move(*this);
}

std::string HttpError::debug() const {
  switch (kind_) {
    case Kind::Network: return fmt::format("Network({})", debug_quote(text_));
    case Kind::Status: return fmt::format("Status {{ status: {}, body: {} }}", status_, debug_quote(text_));
    case Kind::InvalidJson: return fmt::format("Json({})", debug_quote(text_));
  }
  return {};
}

// ---- requests ------------------------------------------------------------------------------

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Drops a single leading slash, whereas the base loses all its trailing ones: "base//" and "/a"
  // give "base/a", but "//a" gives "base//a". An empty path gives "base/".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

// A bad URL is remembered rather than returned, so the setters can still be chained; send reports
// it before any transfer starts.
RequestBuilder request_url(std::string_view method, std::string_view url) {
  RequestBuilder b;
  b.options_ = client_settings();
  b.options_.method = std::string(method);
  b.options_.url = std::string(url);
  if (auto bad = check_url(url)) b.url_error_ = fmt::format("builder error: {}", *bad);
  return b;
}

RequestBuilder request(std::string_view method, std::string_view path) {
  return request_url(method, join_url(website_base(), path));
}

// Appends without replacing: setting a body or a bearer token twice queues two headers of the same
// name.
RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  options_.headers.push_back({std::move(name), std::move(value)});
  return *this;
}

RequestBuilder& RequestBuilder::bearer(std::string_view token) {
  // The bare token is registered, without "Bearer ", so that it is also hidden where a reply or an
  // error repeats it alone.
  secret(token);
  return header("Authorization", "Bearer " + std::string(token));
}

RequestBuilder& RequestBuilder::secret(std::string_view value) {
  secrets_.emplace_back(value);
  return *this;
}

// Affects only the debug record of the reply; the caller still receives the field's real value.
RequestBuilder& RequestBuilder::private_reply_field(std::string name) {
  private_fields_.push_back(std::move(name));
  return *this;
}

RequestBuilder& RequestBuilder::json_body(const Json& body) {
  return this->body(common::json::compact(body), "application/json");
}

RequestBuilder& RequestBuilder::body(std::string bytes, std::string content_type) {
  options_.body = std::move(bytes);
  return header("Content-Type", std::move(content_type));
}

// Replaces the shared 30-second total limit for this request; the connect timeout stays as it was.
RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds total) {
  options_.total_timeout = total;
  return *this;
}

RequestBuilder& RequestBuilder::headers_only() {
  options_.headers_only = true;
  return *this;
}

// Errors come only from a bad URL or a failed transfer. The status is judged in handle_response,
// so a caller that stops here must look at it itself. The builder is left unchanged.
ApiResult<Response> RequestBuilder::send() const {
  if (url_error_) return std::unexpected(HttpError::network(*url_error_).hiding(secrets_));
  auto r = perform(options_);
  if (!r) return std::unexpected(HttpError::network(r.error().message).hiding(secrets_));
  r->secrets = secrets_;
  r->private_fields = private_fields_;
  return std::move(*r);
}

ApiResult<Json> RequestBuilder::send_json() const {
  auto reply = send();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return handle_response(*reply);
}

namespace {

ApiResult<Json> read_reply(const Response& reply) {
  uint16_t status = reply.status;
  // Answered before the body is looked at, so a 204 yields null even though an empty text would
  // not parse.
  if (status == 204) return Json(nullptr);
  if (status >= 200 && status <= 299) {
    if (!reply.body_complete)
      return std::unexpected(HttpError::network(fmt::format("error decoding response body: {}", reply.body_error)));
    // The JSON parser would skip a byte-order mark; a reply that starts with one is not JSON.
    if (reply.body.starts_with("\xEF\xBB\xBF"))
      return std::unexpected(HttpError::network("error decoding response body: expected value at line 1 column 1"));
    // Runs on the raw text before a tree is built, because later work on the tree, such as dump,
    // recurses once per level.
    if (auto deep = common::json::find_nesting_beyond(reply.body, kMaxReplyDepth))
      return std::unexpected(
          HttpError::network(fmt::format("error decoding response body: recursion limit exceeded at line {} column {}",
                                         deep->line, deep->column)));
    try {
      return Json::parse(reply.body);
    } catch (const std::exception& e) {
      // Reported as a Network error rather than InvalidJson, so display() shows the parser's
      // message too.
      return std::unexpected(HttpError::network(fmt::format("error decoding response body: {}", parser_message(e))));
    }
  }
  // Every status outside 200 to 299 ends here. A body that broke off becomes an empty text and the
  // status is still reported, whereas for a 2xx reply the break itself is the error.
  return std::unexpected(
      HttpError::status(status, reply.body_complete ? common::text::lossy(reply.body) : std::string()));
}

// The reply's value as its DEBUG record shows it: redacted, its private fields hidden, and
// whatever it echoes of the request's secrets hidden.
std::string reply_record(const Response& reply, const Json& value) {
  // Works on a copy, so the value handed to the caller keeps its contents. Names are handled
  // first, on the tree; secrets come last, on the dumped text, where they are found at any depth.
  nlohmann::json copy = logging::redact_value(nlohmann::json(value));
  // Private fields are matched at the top level of an object only; a field of that name further
  // down is not touched by this step.
  if (copy.is_object())
    for (const std::string& name : reply.private_fields)
      if (auto it = copy.find(name); it != copy.end()) *it = std::string(logging::kRedacted);
  // The `replace` handler makes dump substitute malformed UTF-8 instead of throwing, so logging
  // cannot fail a request that succeeded.
  std::string text = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return common::text::hide_secrets(std::move(text), reply.secrets);
}

}  // namespace

ApiResult<Json> handle_response(const Response& reply) {
  auto value = read_reply(reply);
  // The error may quote the server's body, which can echo what was sent.
  if (!value) return std::unexpected(std::move(value.error()).hiding(reply.secrets));
  // The level is tested first because the record copies and dumps the whole reply.
  if (reply.status != 204 && log.enabled(logging::Level::Debug))
    log.debug("api response", {{"status", reply.status}, {"body", reply_record(reply, *value)}});
  return value;
}

ApiResult<Json> get_json(std::string_view path, std::optional<std::string_view> bearer) {
  RequestBuilder b = request("GET", path);
  // Without a token the request goes out with no Authorization header.
  if (bearer) b.bearer(*bearer);
  return b.send_json();
}

ApiResult<Json> post_json(std::string_view path, const Json& body, std::optional<std::string_view> bearer) {
  RequestBuilder b = request("POST", path);
  b.json_body(body);
  if (bearer) b.bearer(*bearer);
  return b.send_json();
}

// ---- health ping ---------------------------------------------------------------------------

bool spawn_health_ping() {
  std::string url;
  if (auto v = sys::environment::get_unicode("BRIVANE_HEALTH_PING_URL"))
    url = *v;
  else
    url = sys::build_config::health_ping_url;
  // Tested after the choice above, so a blank value read from the environment also switches off a
  // ping that the build configures.
  if (common::text::trim_unicode(url).empty()) return false;  // blank: the ping is switched off
  // The task owns its URL, since it may outlive this call.
  sys::runtime::spawn_detached([url = std::move(url)] {
    RequestBuilder b = request_url("GET", url);
    b.timeout(kHealthPingTimeout).headers_only();
    auto reply = b.send();
    if (reply) {
      // Any status counts as sent, a 500 included.
      log.debug("health ping sent", {{"status", reply->status}});
    } else {
      // send fails only with Network errors, which always have a source, so the empty fallback is
      // not reached.
      std::string err = reply.error().source().value_or("");
      log.debug("health ping failed (ignored)", {{"error", err}});
    }
  });
  // True means the task was handed over, not that the ping arrived; its outcome goes only to the
  // debug log.
  return true;
}

}  // namespace http
