#include "shell/gtk/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>

#include "logging/logging.hpp"

// libnotify declares no cleanup of its own for the type.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(NotifyNotification, g_object_unref)

namespace shell::notifications {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::shell::notifications"};

// libnotify keeps process-wide state (its connection to the service) that is not guarded:
// one notification at a time.
std::mutex g_mu;
GdkPixbuf* g_icon = nullptr;

}  // namespace

void init(const std::string& app_name, const Icon& icon) {
  std::lock_guard lock(g_mu);
  if (!notify_init(app_name.c_str())) log.warn("desktop notifications are not available");
  if (!g_icon && icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4)) {
    g_autoptr(GBytes) bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    g_icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  }
}

bool permission_granted() { return notify_is_initted(); }

common::Status send(const std::string& title, const std::string& body) {
  std::lock_guard lock(g_mu);
  if (!notify_is_initted()) return common::fail("desktop notifications are not available");
  g_autoptr(NotifyNotification)
      n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  if (g_icon) notify_notification_set_image_from_pixbuf(n, g_icon);
  g_autoptr(GError) error = nullptr;
  if (!notify_notification_show(n, &error))
    return common::failf("the notification could not be shown: {}", error ? error->message : "unknown error");
  return {};
}

}  // namespace shell::notifications
