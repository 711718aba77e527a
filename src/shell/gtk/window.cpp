/*
 * Shows the launcher's pages in one GTK window around one web view. Creating the window registers
 * the launcher's own scheme, builds the widgets, applies any saved geometry and then loads the
 * start page. From there work arrives as GTK and WebKit signals, whose handlers get the Impl
 * pointer back as user data. Page requests go through own_path and pages::serve and are answered
 * by finish. Window events keep the Impl's state current (normal geometry, maximized, full-screen,
 * held press), and the public methods read that state to size, centre, drag, toggle or report the
 * window.
 */
#include "shell/gtk/window.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>

#include "logging/logging.hpp"
#include "shell/gtk/bridge.hpp"

namespace shell {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::shell::window"};

// The path of an address of the launcher's own scheme, decoded, without query or fragment;
// none for another host or an address that does not parse.
std::optional<std::string> own_path(const char* uri) {
  // G_URI_FLAGS_NONE makes GLib decode percent escapes, so "/a%20b.html" comes out as "/a b.html",
  // the form in which the page table is searched.
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<std::string> out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  // A port of -1 means the address names none. An address with the right scheme and host but an
  // explicit port, such as "localhost:80", is therefore refused too.
  if (scheme && std::string_view(scheme) == kScheme && host && std::string_view(host) == "localhost" &&
      g_uri_get_port(parsed) == -1) {
    std::string path = g_uri_get_path(parsed);
    // An address that ends after the host has an empty path; it is read as "/", so the result
    // never holds an empty string.
    out = path.empty() ? "/" : path;
  }
  return out;
}

// Sends one complete answer for a scheme request, whether a page or an error. WebKit reads the
// body from a memory stream after this function has returned, so the stream must own its data and
// cannot point into `body`.
void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body, const std::string& mime,
            const std::optional<std::string>& policy) {
  // g_bytes_new copies the body. The stream and the response then hold references of their own,
  // which lets the automatic pointers here drop theirs on return.
  g_autoptr(GBytes) bytes = g_bytes_new(body.data(), body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse)
      response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Text types get an explicit charset so that the engine does not have to guess one: "text/html"
  // is sent as "text/html; charset=utf-8", while "image/png" stays as it is. JSON and SVG are text
  // without a "text/" type, hence the two extra tests.
  bool text = mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
  std::string content_type = text ? mime + "; charset=utf-8" : mime;
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The policy reaches the engine only through this header. Answers without one, such as the 404s
  // and files that are not HTML, carry no such header at all.
  if (policy) soup_message_headers_append(headers, "Content-Security-Policy", policy->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace

// Holds everything the signal handlers need. The handlers are connected with the address of this
// object, so it must stay at one place in memory: it lives on the heap, and moving the unique_ptr
// into MainWindow does not move it.
struct MainWindow::Impl {
  Options options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  // The normal (not maximized, not full-screen) geometry, kept as the window changes.
  platform::WindowGeometry normal;
  bool maximized = false;
  bool fullscreen = false;
  bool iconified = false;

  // The primary-button press on the page that a drag would start from.
  struct Press {
    guint button;
    gint root_x, root_y;
    guint32 time;
  };
  // Set by a primary press and emptied by its release or by start_dragging, so a value here means
  // that a drag may still begin from that press.
  std::optional<Press> press;
  // From a press of a pointer button until the pointer moves again, the page's tooltip is not
  // shown. The engine tells the tooltip of the element under the pointer only after a move, and
  // may tell that of the move before a click only once the click has hidden the last one: it
  // would then stand over what the click changed (a dialog opened, a state left) until the
  // pointer moves.
  bool tooltip_muted = false;
  // The time of the last crash that was answered with a reload; empty until the first one.
  std::optional<std::chrono::steady_clock::time_point> last_crash;

  // ---- pages --------------------------------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // Both failures below give the page the same plain 404. The reason for the second goes only to
    // the log, with the path passed through redact_value first.
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = own_path(uri);
    if (!path) return finish(request, 404, "Not Found", "not found", "text/plain", std::nullopt);
    auto page = pages::serve(self->options.pages, *self->options.config, *path);
    if (!page) {
      log.warn("page not served", {{"path", logging::redact_value(*path)}, {"error", page.error().chain()}});
      return finish(request, 404, "Not Found", "not found", "text/plain", std::nullopt);
    }
    finish(request, 200, "OK", std::move(page->bytes), page->mime, page->policy);
  }

  // Decides where the web view may go. TRUE tells WebKit that the decision has been made here,
  // FALSE leaves it to the default handling. Own pages are let through, new windows are refused,
  // and other addresses are cancelled in the view and perhaps handed to open_outside.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: show it
    // The cast holds because the response type has already returned: the two types left,
    // navigation and new window, both carry a WebKitNavigationPolicyDecision.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(target)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    // From here on the view stays where it is, whatever becomes of the address. The decision is
    // settled before open_outside runs, so the callback cannot influence it.
    webkit_policy_decision_ignore(decision);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      log.warn("new window refused");
      return TRUE;
    }
    const char* scheme = g_uri_peek_scheme(target.c_str());  // lower-cased, interned
    std::string s = scheme ? scheme : "";
    if ((s == "http" || s == "https" || s == "mailto") && self->options.open_outside) {
      log.info("navigation away from the launcher's page sent to the browser");
      self->options.open_outside(target);
    } else {
      log.warn("navigation away from the launcher's page cancelled", {{"scheme", logging::redact_value(s)}});
    }
    return TRUE;
  }

  // A null answer tells WebKit that no web view was made for the request, so a script's
  // window.open gets no window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    auto path = uri ? own_path(uri) : std::nullopt;
    log.info("page loaded", {{"path", path ? logging::redact_value(*path) : nlohmann::json("?")}});
  }

  // Refuses whatever the page asks the engine for, such as location, camera or notifications. TRUE
  // marks the request as handled, so no default handler answers it after this one.
  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  // The page's process ended under it: the page comes back, unless it keeps ending (then it
  // stays blank rather than reload in a loop).
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "other";
    auto now = std::chrono::steady_clock::now();
    // An end 3 s after the last reload leaves the page blank, one 12 s after it reloads again. The
    // blank branch does not move last_crash: the ten seconds count from the last end that led to a
    // reload. The steady clock keeps this right when the system time is changed.
    if (self->last_crash && now - *self->last_crash < std::chrono::seconds(10)) {
      log.error("the page's process ended again; not reloading", {{"reason", why}});
      return;
    }
    self->last_crash = now;
    log.error("the page's process ended; reloading", {{"reason", why}});
    webkit_web_view_reload(view);
  }

  // ---- window -------------------------------------------------------------------------------

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // GTK's answer is the reverse of the callback's: TRUE from delete-event keeps the window,
    // FALSE lets GTK destroy it. Without a callback the window may close.
    bool may_close = !self->options.on_close_request || self->options.on_close_request();
    return may_close ? FALSE : TRUE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // new_window_state is the full set of states after the change, not just the changed bits, so
    // the three flags can be overwritten outright.
    self->maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    self->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    self->iconified = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* w, GdkEventConfigure*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A maximized or full-screen size must not replace the normal one, or the next run would
    // restore a window that fills the screen even after leaving that state.
    if (!self->maximized && !self->fullscreen) self->remember_normal(GTK_WINDOW(w));
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->options.on_focus_changed) self->options.on_focus_changed(true);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->options.on_focus_changed) self->options.on_focus_changed(false);
    return FALSE;
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // GTK also sends GDK_2BUTTON_PRESS for a double click, after the ordinary second press;
    // testing the type keeps that extra event from storing a press again. The root coordinates and
    // the time are kept because gtk_window_begin_move_drag asks for them.
    if (e->type == GDK_BUTTON_PRESS && e->button == GDK_BUTTON_PRIMARY)
      self->press = Press{e->button, static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time};
    // Applies to a press of any button, unlike the stored press above, since a right click can
    // change the page under the pointer too.
    self->tooltip_muted = true;
    return FALSE;  // the page gets the press as well
  }
  static gboolean on_motion(GtkWidget*, GdkEventMotion*, gpointer data) {
    static_cast<Impl*>(data)->tooltip_muted = false;
    return FALSE;
  }
  static gboolean on_query_tooltip(GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer data) {
    // Runs before the engine's own answer, which a stopped emission never reaches: no tooltip.
    if (static_cast<Impl*>(data)->tooltip_muted) {
      g_signal_stop_emission_by_name(widget, "query-tooltip");
      log.debug("page tooltip held back until the pointer moves");
    }
    return FALSE;
  }
  static gboolean on_button_release(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (e->button == GDK_BUTTON_PRIMARY) self->press.reset();
    return FALSE;
  }

  // Copies the current size and position into `normal` and leaves its maximized and fullscreen
  // members alone. Callers must first check that the window is in neither state.
  void remember_normal(GtkWindow* w) {
    gint width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_get_position(w, &x, &y);
    normal.width = width;
    normal.height = height;
    normal.x = x;
    normal.y = y;
  }

  // Builds the window and the view without showing the window. The order matters: the scheme is
  // known before a page can be asked for, the handlers are connected before anything loads, and
  // the saved geometry comes last because it replaces the configured one.
  void build() {
    const AppConfig& config = *options.config;
    const WindowConfig& wc = config.main_window;

    WebKitWebContext* context = webkit_web_context_get_default();
    // The default web context is shared by the whole process and a scheme can be registered on it
    // only once, so the flag is static instead of a member.
    static bool scheme_registered = false;
    if (!scheme_registered) {
      webkit_web_context_register_uri_scheme(context, kScheme, &Impl::on_scheme_request, this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
      // Makes the engine treat the scheme like https where it requires a secure origin; the next
      // call lets CORS requests be made to it.
      webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
      scheme_registered = true;
    }

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, wc.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    gtk_window_set_accept_focus(GTK_WINDOW(window), wc.focus);
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    // GDK_HINT_MIN_SIZE says that only the minimum members of the hints count; the zeros in the
    // others are not read as limits.
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_icon(config.default_window_icon);

    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    // The player's "hardware acceleration" switch, read at start-up: off keeps the page's
    // rendering away from the GPU.
    if (!options.hardware_acceleration)
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The context can be given only at construction, which is why the view is made with
    // g_object_new and its properties. The view takes its own reference to the settings, so the
    // local one may be released.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));

    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&Impl::on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&Impl::on_button_release), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(&Impl::on_motion), this);
    g_signal_connect(view, "query-tooltip", G_CALLBACK(&Impl::on_query_tooltip), this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Only the view is shown here. The window stays hidden until show(), which shows the window
    // alone and relies on its child being visible already.
    gtk_widget_show(GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::on_window_state), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Impl::on_focus_in), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&Impl::on_focus_out), this);

    // Gives geometry() usable values before the first configure-event: the configured size at
    // position 0, 0.
    normal = {wc.width, wc.height, 0, 0, false, false};
    if (options.restored) restore(*options.restored);
  }

  void set_icon(const Icon& icon) {
    // Pixels are RGBA, four bytes each, so a 32 x 32 icon must have 4096 bytes. With any other
    // size the icon is left unset, since the pixbuf would read past the data or show it skewed.
    if (icon.rgba.size() != static_cast<size_t>(icon.width * icon.height * 4)) return;
    // The bytes are not copied: the pixbuf points into the icon's own buffer, so the configuration
    // must keep that buffer unchanged for as long as the window uses the icon.
    g_autoptr(GBytes) bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    g_autoptr(GdkPixbuf)
        pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  }

  // Size and position are requested before the maximized and full-screen states, so that leaving
  // those states can bring the window back to its normal geometry. The two state members copied
  // into `normal` are not relied on later: geometry() overwrites them with the live flags.
  void restore(const platform::WindowGeometry& g) {
    gtk_window_resize(GTK_WINDOW(window), g.width, g.height);
    gtk_window_move(GTK_WINDOW(window), g.x, g.y);
    normal = g;
    if (g.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (g.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  }
};

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MainWindow::~MainWindow() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

// `options.config` must not be null and must outlive the window: build() reads it, each page
// request uses it, and label() returns a reference into it.
std::unique_ptr<MainWindow> MainWindow::create(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->build();
  // The page is configured without a leading slash: "index.html" gives an address whose path is
  // "/index.html", the form of the table's keys.
  std::string start = std::string(kOrigin) + "/" + impl->options.config->main_window.page;
  webkit_web_view_load_uri(impl->view, start.c_str());
  return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

GtkWindow* MainWindow::gtk_window() const { return GTK_WINDOW(impl_->window); }
WebKitWebView* MainWindow::web_view() const { return impl_->view; }
const std::string& MainWindow::label() const { return impl_->options.config->main_window.label; }

void MainWindow::show() { gtk_widget_show(impl_->window); }
void MainWindow::hide() { gtk_widget_hide(impl_->window); }
// Presenting also shows a hidden window and restores a minimized one, besides asking for the
// focus.
void MainWindow::focus() { gtk_window_present(GTK_WINDOW(impl_->window)); }
void MainWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(impl_->window)); }
void MainWindow::minimize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
void MainWindow::toggle_maximize() {
  // Goes by the state last reported through window-state-event. A second call made before that
  // event arrives repeats the first request instead of undoing it.
  if (impl_->maximized)
    gtk_window_unmaximize(GTK_WINDOW(impl_->window));
  else
    gtk_window_maximize(GTK_WINDOW(impl_->window));
}
// Raises delete-event as a close by the window manager does, so on_close_request still gets to
// refuse.
void MainWindow::request_close() { gtk_window_close(GTK_WINDOW(impl_->window)); }

namespace {

// The work area of the monitor that holds the window (the primary or first one before the
// window is placed); none on a display without monitors.
std::optional<GdkRectangle> work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  // Null until the window has been realized, in which case no monitor can be told from it and the
  // fallbacks below choose one. A display may also have no primary monitor, hence the last step to
  // monitor 0.
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

void MainWindow::set_size(int width, int height) {
  if (auto area = work_area(impl_->window)) {
    const WindowConfig& wc = impl_->options.config->main_window;
    // The minimum is applied last and so wins over the work area. With a minimum of 900, a wish
    // for 1600 gives 1366 on an area 1366 wide, but 900 on one only 800 wide.
    width = std::max(std::min(width, area->width), wc.min_width);
    height = std::max(std::min(height, area->height), wc.min_height);
  }
  gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
  // Stored at once instead of waiting for configure-event, so that a center() right after this
  // call works with the new size.
  impl_->normal.width = width;
  impl_->normal.height = height;
}

void MainWindow::center() {
  auto area = work_area(impl_->window);
  if (!area) return;
  // On an area starting at 0 and 1920 wide, a window of 1200 lands at x = 360. A window of 2000
  // would give -40, which max turns into 0. Adding area->x keeps the result on the right monitor
  // and clear of panels.
  int x = area->x + std::max(0, (area->width - impl_->normal.width) / 2);
  int y = area->y + std::max(0, (area->height - impl_->normal.height) / 2);
  gtk_window_move(GTK_WINDOW(impl_->window), x, y);
  impl_->normal.x = x;
  impl_->normal.y = y;
}

bool MainWindow::start_dragging() {
  if (!impl_->press) return false;
  const auto& p = *impl_->press;
  gtk_window_begin_move_drag(GTK_WINDOW(impl_->window), static_cast<gint>(p.button), p.root_x, p.root_y, p.time);
  // The window manager takes over the pointer for the move, so the page may never see the release
  // that would clear the press. Clearing it here keeps one press from starting two drags; it comes
  // after the call because `p` refers to the stored value.
  impl_->press.reset();
  return true;
}

bool MainWindow::visible() const { return gtk_widget_get_visible(impl_->window); }

platform::WindowGeometry MainWindow::geometry() const {
  platform::WindowGeometry g = impl_->normal;
  // A visible window in its normal state is measured afresh; otherwise the last remembered values
  // stand. The method is const, yet this updates the stored `normal` through the Impl pointer.
  if (!impl_->maximized && !impl_->fullscreen && gtk_widget_get_visible(impl_->window))
    impl_->remember_normal(GTK_WINDOW(impl_->window)), g = impl_->normal;
  g.maximized = impl_->maximized;
  g.fullscreen = impl_->fullscreen;
  return g;
}

}  // namespace shell
