// The command bridge between the pages of "main" and the back end.
//
// The page-side API (page_api.js) is placed into the top frame only, and carries a secret
// made for this window; the bridge answers a message only when it carries that secret and the
// webview shows the launcher's own scheme. So a frame of another origin, or a page the window
// was steered to, gets a refusal and nothing runs.
//
// Calls of the launcher's own commands go to the command registry; calls of shell operations
// pass the allow-list (permissions.hpp) and go to the operation's handler. Every call is
// answered exactly once. Events sent with `emit` (from any thread) reach the subscriptions the
// page made before they were sent, in the order they were sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "shell/permissions.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace shell {

using Json = nlohmann::ordered_json;

// Answers one call: a JSON value, or an error text.
using Respond = std::function<void(commands::Reply)>;
// A shell operation: the call's JSON object and its responder. Runs on the main thread.
using OperationHandler = std::function<void(const Json& args, Respond respond)>;

class Bridge {
 public:
  struct Options {
    std::string window_label;  // "main"
    std::shared_ptr<const commands::Registry> registry;
    commands::Context context;
    std::map<permissions::Operation, OperationHandler> operations;
  };

  // Registers the message handler and the page-side API on the webview's content manager.
  // Main thread.
  static std::shared_ptr<Bridge> attach(WebKitWebView* view, Options options);

  virtual ~Bridge() = default;

  // Sends an event to the page's subscriptions (any thread).
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The launcher's own scheme and the origin its pages are served from.
inline constexpr const char* kScheme = "brivane";
inline constexpr std::string_view kOrigin = "brivane://localhost";
// True for an address of the launcher's own pages ("brivane://localhost/...").
bool is_own_page(std::string_view uri);

// The internal event that carries focus changes of the window (payload true or false).
inline constexpr std::string_view kFocusEvent = "brivane://window-focus";

}  // namespace shell
