/*
 * Decides whether a window may call an operation by name, and which addresses the opener accepts.
 * Both answers come from constant tables, and whatever is not listed is refused. decide turns a
 * name into an Operation or a refusal text, while opener_scope_allows checks the address itself,
 * so a grant for "opener.openUrl" does not by itself admit every address.
 */
#include "shell/permissions.hpp"

#include <fmt/format.h>

namespace shell::permissions {

namespace {

// Each name appears once. decide stops at the first row with the name, so a second row granting it
// to another window would never be reached.
constexpr Grant kGrants[] = {
    {"event.listen", Operation::Listen, "main"},
    {"event.unlisten", Operation::Unlisten, "main"},
    {"window.minimize", Operation::WindowMinimize, "main"},
    {"window.toggleMaximize", Operation::WindowToggleMaximize, "main"},
    {"window.close", Operation::WindowClose, "main"},
    {"window.hide", Operation::WindowHide, "main"},
    {"window.startDragging", Operation::WindowStartDragging, "main"},
    {"opener.openUrl", Operation::OpenUrl, "main"},
    {"dialog.chooseFolder", Operation::ChooseFolder, "main"},
    {"dialog.confirm", Operation::Confirm, "main"},
    {"notification.isPermissionGranted", Operation::NotificationIsPermissionGranted, "main"},
    {"notification.requestPermission", Operation::NotificationRequestPermission, "main"},
    {"notification.send", Operation::NotificationSend, "main"},
};

constexpr std::string_view kScope[] = {"mailto:", "tel:", "http://", "https://"};

}  // namespace

std::span<const Grant> grants() { return kGrants; }

Decision decide(std::string_view name, const Caller& caller) {
  for (const Grant& g : kGrants) {
    if (g.name != name) continue;
    // Both conditions must hold: a caller in window "main" that is not local gets the same refusal
    // as one in another window. A window "other" asking for "window.hide" reads "window.hide not
    // allowed on window other".
    if (caller.window != g.window || !caller.local)
      return {std::nullopt, fmt::format("{} not allowed on window {}", name, caller.window)};
    return {g.operation, {}};
  }
  return {std::nullopt, fmt::format("{} not allowed", name)};
}

bool opener_scope_allows(std::string_view url) {
  for (std::string_view prefix : kScope)
    if (url.starts_with(prefix)) return true;
  return false;
}

}  // namespace shell::permissions
