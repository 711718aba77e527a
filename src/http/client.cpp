#include "common/text.hpp"
#include "http/client.hpp"

#include <fmt/format.h>

#include "sys/environment.hpp"
#include "sys/runtime.hpp"
#include "common/json.hpp"
#include "logging/logging.hpp"

#ifndef BRIVANE_WEBSITE_BASE_DEFAULT
#define BRIVANE_WEBSITE_BASE_DEFAULT "https://lunvar.fr"
#endif
#ifndef BRIVANE_HEALTH_PING_URL_DEFAULT
#define BRIVANE_HEALTH_PING_URL_DEFAULT "https://health.lunvar.fr"
#endif

namespace http {

namespace {

constexpr std::string_view kTarget = "brivane_launcher_lib::http";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTotalTimeout = std::chrono::seconds(30);
constexpr auto kHealthPingTimeout = std::chrono::seconds(5);
// Website replies are small JSON records; anything this large is not one.
constexpr uint64_t kMaxBody = 64ull << 20;
// Website replies nest a few levels; far deeper ones are hostile.
constexpr size_t kMaxReplyDepth = 512;

}  // namespace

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


std::string parser_message(const std::exception& e) {
  std::string msg = e.what();
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

std::string debug_quote(std::string_view s) { return Json(std::string(s)).dump(); }

}  // namespace

std::string website_base() {
  if (auto v = sys::environment::get_unicode("BRIVANE_WEBSITE_BASE")) return *v;
  return BRIVANE_WEBSITE_BASE_DEFAULT;
}

const std::string& user_agent() {
  static const std::string ua = fmt::format("LunvarLauncher/1.2.0 ({} {})", "macos", "x86_64");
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
  e.kind_ = Kind::Json;
  e.text_ = std::move(reader_error);
  return e;
}

std::string HttpError::display() const {
  switch (kind_) {
    case Kind::Network: return fmt::format("network error: {}", text_);
    case Kind::Status: return fmt::format("server returned {}: {}", status_, text_);
    case Kind::Json: return "invalid JSON response";
  }
  return {};
}

std::optional<std::string> HttpError::source() const {
  if (kind_ == Kind::Status) return std::nullopt;
  return text_;
}

std::string HttpError::debug() const {
  switch (kind_) {
    case Kind::Network: return fmt::format("Network({})", debug_quote(text_));
    case Kind::Status: return fmt::format("Status {{ status: {}, body: {} }}", status_, debug_quote(text_));
    case Kind::Json: return fmt::format("Json({})", debug_quote(text_));
  }
  return {};
}

// ---- requests ------------------------------------------------------------------------------

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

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

RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  options_.headers.push_back({std::move(name), std::move(value)});
  return *this;
}

RequestBuilder& RequestBuilder::bearer(std::string_view token) {
  return header("Authorization", "Bearer " + std::string(token));
}

RequestBuilder& RequestBuilder::json_body(const Json& body) {
  return this->body(common::json::compact(body), "application/json");
}

RequestBuilder& RequestBuilder::body(std::string bytes, std::string content_type) {
  options_.body = std::move(bytes);
  return header("Content-Type", std::move(content_type));
}

RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds total) {
  options_.total_timeout = total;
  return *this;
}

RequestBuilder& RequestBuilder::headers_only() {
  options_.headers_only = true;
  return *this;
}

ApiResult<Response> RequestBuilder::send() const {
  if (url_error_) return std::unexpected(HttpError::network(*url_error_));
  auto r = perform(options_);
  if (!r) return std::unexpected(HttpError::network(r.error().message));
  return std::move(*r);
}

ApiResult<Json> handle_response(const Response& reply) {
  uint16_t status = reply.status;
  if (status == 204) return Json(nullptr);
  if (status >= 200 && status <= 299) {
    if (!reply.body_complete)
      return std::unexpected(HttpError::network(fmt::format("error decoding response body: {}", reply.body_error)));
    // The JSON parser would skip a byte-order mark; a reply that starts with one is not JSON.
    if (reply.body.starts_with("\xEF\xBB\xBF"))
      return std::unexpected(HttpError::network("error decoding response body: expected value at line 1 column 1"));
    if (auto deep = common::json::find_nesting_beyond(reply.body, kMaxReplyDepth))
      return std::unexpected(HttpError::network(fmt::format(
          "error decoding response body: recursion limit exceeded at line {} column {}", deep->line, deep->column)));
    Json value;
    try {
      value = Json::parse(reply.body);
    } catch (const std::exception& e) {
      return std::unexpected(HttpError::network(fmt::format("error decoding response body: {}", parser_message(e))));
    }
    if (logging::enabled(logging::Level::Debug, kTarget)) {
      nlohmann::json copy = logging::redact_value(nlohmann::json(value));
      std::string text = copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      logging::debug(kTarget, "api response", {{"target", "network"}, {"status", status}, {"body", text}});
    }
    return value;
  }
  return std::unexpected(HttpError::status(status, reply.body_complete ? common::text::lossy(reply.body) : std::string()));
}

ApiResult<Json> get_json(std::string_view path, std::optional<std::string_view> bearer) {
  RequestBuilder b = request("GET", path);
  if (bearer) b.bearer(*bearer);
  auto reply = b.send();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return handle_response(*reply);
}

ApiResult<Json> post_json(std::string_view path, const Json& body, std::optional<std::string_view> bearer) {
  RequestBuilder b = request("POST", path);
  b.json_body(body);
  if (bearer) b.bearer(*bearer);
  auto reply = b.send();
  if (!reply) return std::unexpected(std::move(reply.error()));
  return handle_response(*reply);
}

// ---- health ping ---------------------------------------------------------------------------

void spawn_health_ping() {
  std::string url;
  if (auto v = sys::environment::get_unicode("BRIVANE_HEALTH_PING_URL"))
    url = *v;
  else
    url = BRIVANE_HEALTH_PING_URL_DEFAULT;
  if (common::text::trim_unicode(url).empty()) return;  // blank: the ping is switched off
  sys::runtime::spawn_detached([url = std::move(url)] {
    RequestBuilder b = request_url("GET", url);
    b.timeout(kHealthPingTimeout).headers_only();
    auto reply = b.send();
    if (reply) {
      logging::debug(kTarget, "health ping sent", {{"target", "network"}, {"status", reply->status}});
    } else {
      std::string err = reply.error().source().value_or("");
      logging::debug(kTarget, "health ping failed (ignored)", {{"target", "network"}, {"error", err}});
    }
  });
}

}  // namespace http
