#include "shell/gtk/bridge.hpp"

#include <sodium.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "logging/logging.hpp"
#include "shell/gtk/main_thread.hpp"

namespace shell {

// The text of page_api.js, with "__BRIVANE_TOKEN__" where the window's secret goes.
extern const char* const kPageApiSource;

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::shell::bridge"};
constexpr const char* kHandlerName = "brivane";
// Far above any real call (settings, log records); a page cannot make the back end parse more.
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
// Parsing and copying a JSON value recurse once per level: a message nested deeper than this
// is refused before it is parsed (the registry bounds command arguments tighter still).
constexpr size_t kMaxMessageDepth = 600;
// Deliveries kept for a page that does not fetch them; beyond it the oldest are dropped.
constexpr size_t kMaxWaitingDeliveries = 10000;

std::string make_token() {
  uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return common::hex::encode(std::span<const uint8_t>(bytes, sizeof bytes));
}

std::string page_api_script(const std::string& token) {
  std::string source = kPageApiSource;
  const std::string placeholder = "__BRIVANE_TOKEN__";
  for (size_t at = source.find(placeholder); at != std::string::npos; at = source.find(placeholder, at))
    source.replace(at, placeholder.size(), token);
  return source;
}

// One pending answer to the page. The WebKit objects are touched on the main thread only;
// whoever answers from another thread posts the answer there.
class PendingReply {
 public:
  explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // Main thread (see answer()).
    webkit_script_message_reply_unref(reply_);
  }

  // Main thread. The answer travels as the reply's message text, which the page API reads back
  // as the envelope: a reply value would have to be a script value, made in a script engine,
  // and a second engine on this thread beside the one WebKit keeps for messages crashes the
  // launcher when WebKit releases its own (SIGSEGV in JSC::VM::~VM, from a main-loop timer);
  // borrowing WebKit's keeps a released one alive and so makes a second in the same way.
  void send(const commands::Reply& r) {
    Json envelope = Json::object();
    if (r)
      envelope["ok"] = *r;
    else
      envelope["err"] = r.error();
    webkit_script_message_reply_return_error_message(reply_, common::json::compact(envelope).c_str());
  }

 private:
  WebKitScriptMessageReply* reply_;
};

// A responder that answers once, from any thread. A responder dropped unanswered answers
// with an error, so the page's promise never hangs.
Respond make_responder(WebKitScriptMessageReply* reply) {
  struct Once {
    std::unique_ptr<PendingReply> pending;
    std::atomic<bool> answered{false};
    ~Once() {
      if (answered.exchange(true)) return;
      on_main(
          [p = std::shared_ptr<PendingReply>(std::move(pending))] { p->send(commands::err("the call was dropped")); });
    }
  };
  auto once = std::make_shared<Once>();
  once->pending = std::make_unique<PendingReply>(reply);
  return [once](commands::Reply r) {
    if (once->answered.exchange(true)) return;
    std::shared_ptr<PendingReply> p(std::move(once->pending));
    on_main([p, r = std::move(r)] { p->send(r); });
  };
}

class BridgeImpl final : public Bridge, public std::enable_shared_from_this<BridgeImpl> {
 public:
  BridgeImpl(WebKitWebView* view, Options options) : view_(view), options_(std::move(options)), token_(make_token()) {}

  void install() {
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view_);
    std::string source = page_api_script(token_);
    const gchar* allow[] = {"brivane://localhost/*", nullptr};
    g_autoptr(WebKitUserScript)
        script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    g_signal_connect(ucm, "script-message-with-reply-received::brivane", G_CALLBACK(&BridgeImpl::on_message_cb), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&BridgeImpl::on_load_changed_cb), this);
  }

  void emit(std::string_view event, const Json& payload) override {
    bool schedule = false;
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(Delivery{++seq_, std::string(event), payload});
      schedule = !drain_scheduled_;
      drain_scheduled_ = true;
    }
    if (schedule)
      on_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
      });
  }

 private:
  struct Delivery {
    uint64_t seq;
    std::string event;
    Json payload;
  };
  struct Subscription {
    std::string event;
    uint64_t after_seq;  // only events sent after the subscription count
  };

  static gboolean on_message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
    static_cast<BridgeImpl*>(self)->on_message(value, reply);
    return TRUE;
  }

  static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<BridgeImpl*>(self)->new_document();
  }

  // A new document replaces the page: its subscriptions and waiting deliveries go.
  void new_document() {
    subscriptions_.clear();
    ready_.clear();
    if (poll_) std::exchange(poll_, nullptr)(commands::ok(Json::array()));
  }

  void refuse(const Respond& respond, std::string_view op, std::string reason) {
    // The operation's name comes from the page: shortened and redacted before it is logged.
    nlohmann::json shown = logging::redact_value(std::string(op.substr(0, 64)));
    log.warn("page call refused", {{"op", shown}, {"reason", reason}});
    respond(commands::err(std::move(reason)));
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    Respond respond = make_responder(reply);
    if (!jsc_value_is_string(value)) return refuse(respond, "?", "the launcher accepts text messages only");
    g_autofree gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    if (text.size() > kMaxMessageBytes) return refuse(respond, "?", "message too large");
    if (common::json::find_nesting_beyond(text, kMaxMessageDepth))
      return refuse(respond, "?", fmt::format("message nested deeper than {} levels", kMaxMessageDepth));

    Json msg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded() || !msg.is_object()) return refuse(respond, "?", "message is not a JSON object");
    auto op_it = msg.find("op");
    auto token_it = msg.find("token");
    if (op_it == msg.end() || !op_it->is_string()) return refuse(respond, "?", "message without an operation");
    const std::string op = op_it->get<std::string>();

    // Only the API placed into this window's top frame knows the token.
    std::string token = token_it != msg.end() && token_it->is_string() ? token_it->get<std::string>() : "";
    if (token.size() != token_.size() || sodium_memcmp(token.data(), token_.data(), token_.size()) != 0)
      return refuse(respond, op, "refused: the caller is not the launcher's page");
    const gchar* uri = webkit_web_view_get_uri(view_);
    if (!uri || !is_own_page(uri)) return refuse(respond, op, "refused: the window does not show the launcher's page");

    if (op == "invoke") return invoke(msg, respond);

    // The event pump belongs to listening.
    std::string_view checked = op == "event.next" ? "event.listen" : std::string_view(op);
    auto decision = permissions::decide(checked, {options_.window_label, /*local=*/true});
    if (!decision.operation) return refuse(respond, op, decision.refusal);
    switch (*decision.operation) {
      case permissions::Operation::Listen:
        return op == "event.next" ? next_events(std::move(respond)) : listen(msg, respond);
      case permissions::Operation::Unlisten: return unlisten(msg, respond);
      default: break;
    }
    auto handler = options_.operations.find(*decision.operation);
    if (handler == options_.operations.end()) return refuse(respond, op, fmt::format("{} is not available", op));
    handler->second(msg, std::move(respond));
  }

  void invoke(Json& msg, const Respond& respond) {
    auto name_it = msg.find("name");
    if (name_it == msg.end() || !name_it->is_string()) return respond(commands::err("command name must be a string"));
    std::string name = name_it->get<std::string>();
    auto args_it = msg.find("args");
    Json args = args_it == msg.end() ? Json::object() : std::move(*args_it);
    if (!options_.registry->invoke(options_.context, name, std::move(args), respond))
      respond(commands::err(commands::not_found_text(name)));
  }

  void listen(const Json& msg, const Respond& respond) {
    auto ev = msg.find("event");
    if (ev == msg.end() || !ev->is_string()) return respond(commands::err("event name must be a string"));
    uint64_t now;
    {
      std::lock_guard lock(mu_);
      now = seq_;
    }
    int64_t id = next_subscription_++;
    subscriptions_[id] = Subscription{ev->get<std::string>(), now};
    respond(commands::ok(id));
  }

  void unlisten(const Json& msg, const Respond& respond) {
    auto id = msg.find("id");
    if (id == msg.end() || !id->is_number_integer())
      return respond(commands::err("subscription id must be an integer"));
    subscriptions_.erase(id->get<int64_t>());
    respond(commands::ok());
  }

  void next_events(Respond respond) {
    // A newer fetch replaces an older one (the older answers empty).
    if (poll_) std::exchange(poll_, nullptr)(commands::ok(Json::array()));
    poll_ = std::move(respond);
    flush();
  }

  void drain() {
    std::deque<Delivery> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(incoming_);
      drain_scheduled_ = false;
    }
    size_t dropped = 0;
    for (Delivery& d : batch) {
      for (const auto& [id, sub] : subscriptions_) {
        if (sub.event != d.event || d.seq <= sub.after_seq) continue;
        Json item = Json::object();
        item["id"] = id;
        item["event"] = d.event;
        item["payload"] = d.payload;
        ready_.push_back(std::move(item));
        if (ready_.size() > kMaxWaitingDeliveries) {
          ready_.pop_front();
          ++dropped;
        }
      }
    }
    if (dropped) log.warn("page does not fetch its events; oldest dropped", {{"dropped", dropped}});
    flush();
  }

  void flush() {
    if (!poll_ || ready_.empty()) return;
    Json out = Json::array();
    for (Json& item : ready_) out.push_back(std::move(item));
    ready_.clear();
    std::exchange(poll_, nullptr)(commands::ok(std::move(out)));
  }

  WebKitWebView* view_;
  Options options_;
  const std::string token_;

  // Main thread.
  std::map<int64_t, Subscription> subscriptions_;
  int64_t next_subscription_ = 1;
  std::deque<Json> ready_;
  Respond poll_;

  // Any thread.
  std::mutex mu_;
  std::deque<Delivery> incoming_;
  bool drain_scheduled_ = false;
  uint64_t seq_ = 0;
};

}  // namespace

bool is_own_page(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

std::shared_ptr<Bridge> Bridge::attach(WebKitWebView* view, Options options) {
  auto bridge = std::make_shared<BridgeImpl>(view, std::move(options));
  bridge->install();
  return bridge;
}

}  // namespace shell
