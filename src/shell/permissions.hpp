// What the pages of "main" may ask of the window shell itself, besides the launcher's own
// commands (those go to the command registry unchecked). Only the operations the pages use
// are open; every other shell operation stays closed.
//
// Each open operation is granted to the window labelled exactly "main" and to pages served
// from the launcher's own scheme only. The URL opener is further limited to its address scope.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell::permissions {

enum class Operation {
  Listen,
  Unlisten,
  WindowMinimize,
  WindowToggleMaximize,
  WindowClose,
  WindowHide,
  WindowStartDragging,
  OpenUrl,
  ChooseFolder,
  Confirm,
  NotificationIsPermissionGranted,
  NotificationRequestPermission,
  NotificationSend,
};

struct Grant {
  std::string_view name;  // as the page-side API names it: "window.minimize"
  Operation operation;
  std::string_view window;  // the label pattern: "main"
};

// The allow-list.
std::span<const Grant> grants();

// Who is calling: the window's label and whether the page is the launcher's own.
struct Caller {
  std::string_view window;
  bool local = false;
};

// The operation of a call, when the caller may make it; otherwise the refusal text.
struct Decision {
  std::optional<Operation> operation;
  std::string refusal;
};
Decision decide(std::string_view name, const Caller& caller);

// The URL opener's scope, in order: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

}  // namespace shell::permissions
