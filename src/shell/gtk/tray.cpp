/*
 * Shows a tray icon with a menu by serving two D-Bus objects on the session bus, one for the icon
 * and one for its menu. Tray::create exports both objects and then asks for a bus name; getting
 * that name starts a watch for the tray host, and each time a host appears the item is registered
 * with it. From then on the host drives everything: it reads properties and calls methods, which a
 * table routes to handlers that answer from the options stored at creation. Clicks leave through
 * the callbacks in those options. GDBus delivers all this through the main context of the thread
 * that called create, so that loop has to run.
 */
#include "shell/gtk/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include "logging/logging.hpp"

namespace shell {

namespace {

constexpr logging::Logger log{"brivane_launcher_lib::shell::tray"};
// Registration sends a bus name without a path, so hosts look for the item at this conventional
// path.
constexpr const char* kItemPath = "/StatusNotifierItem";
// The item's Menu property announces this path and create exports the menu object there, so both
// have to use the same constant.
constexpr const char* kMenuPath = "/MenuBar";
// Built from a literal, so data() ends in a null byte; create passes it to a GLib function that
// needs a C string.
constexpr std::string_view kItemInterface = "org.kde.StatusNotifierItem";
constexpr std::string_view kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before a handler runs. The handlers
// therefore unpack their parameters without checking types, and each format string there has to
// match the signature given here. The property getters likewise have to return exactly the types
// declared here.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>
)XML";

// Hosts compare revisions to decide whether their copy of the menu is stale. Nothing here edits
// the menu after create, so one constant is enough; a menu that changes at run time would need a
// rising number and a LayoutUpdated signal.
constexpr guint32 kLayoutRevision = 1;

// Accepts null, and returns a copy, so the text stays valid after the GError is freed.
std::string message_of(const GError* error) { return error ? error->message : "unknown error"; }

}  // namespace

// The state behind Tray. GDBus holds its raw address as callback data for both objects, the name
// and the watch, so it has to stay at one heap address until the destructor has withdrawn them.
struct Tray::Impl {
  TrayOptions options;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // For this id and the three below, 0 means "not set up"; GLib does not hand out 0 for a success,
  // and the destructor relies on that.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  // Filled in before the name is requested, because on_watcher_appeared sends it to the host.
  std::string bus_name;

  // Undoes create in reverse: the watch, the name, the two objects, then the description and the
  // connection. Each step is guarded because create drops a half-built Impl when it fails. The
  // connection goes last, since unregistering the objects needs it.
  ~Impl() {
    if (watcher_watch) g_bus_unwatch_name(watcher_watch);
    if (name_owner) g_bus_unown_name(name_owner);
    if (bus && item_registration) g_dbus_connection_unregister_object(bus, item_registration);
    if (bus && menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
    g_clear_pointer(&node, g_dbus_node_info_unref);
    g_clear_object(&bus);
  }

  // ---- the item -----------------------------------------------------------------------------

  // The icon as the protocol carries it: ARGB32 in network byte order.
  GVariant* pixmaps() const {
    // The result is a floating array of sizes with pixels, holding one entry or none.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    const Icon& icon = options.icon;
    // The pixels are used only if the buffer fits the dimensions: a 2x2 icon needs 2 * 2 * 4 = 16
    // bytes. On a mismatch the list stays empty, so the host never gets a size that disagrees with
    // its data.
    if (icon.rgba.size() == static_cast<size_t>(icon.width * icon.height * 4)) {
      std::vector<uint8_t> argb(icon.rgba.size());
      for (size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        // Moves alpha from last place to first: the RGBA bytes 10 20 30 FF become FF 10 20 30.
        // Working byte by byte gives network order whatever the machine's endianness.
        argb[i] = icon.rgba[i + 3];
        argb[i + 1] = icon.rgba[i];
        argb[i + 2] = icon.rgba[i + 1];
        argb[i + 3] = icon.rgba[i + 2];
      }
      // Copies the data, so argb may go out of scope; the floating result is taken over by the
      // builder through "@ay".
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&list);
  }

  // With no children to infer a type from, the element type has to be named explicitly.
  static GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  // Returns a floating value that GDBus consumes, or null for an unknown name, which
  // on_get_property turns into a D-Bus error.
  GVariant* item_property(const char* name) const {
    std::string_view p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(options.id.c_str());
    if (p == "Title") return g_variant_new_string(options.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName")
      return g_variant_new_string("");
    if (p == "IconPixmap") return pixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
    if (p == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), options.tooltip.c_str(), "");
    // False tells the host that the item has an action of its own, so a primary click should call
    // Activate instead of just opening the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  // ---- the menu -----------------------------------------------------------------------------

  // Item ids on the bus: 0 is the root, 1..n the items in order.
  const TrayMenuItem* item_at(gint32 id) const {
    // With two entries, ids 1 and 2 give menu[0] and menu[1], while -1, 0 and 3 give null. Testing
    // for less than 1 first keeps a negative id from being cast to a huge size. The root also
    // gives null, so callers that accept it test for 0 themselves.
    if (id < 1 || static_cast<size_t>(id) > options.menu.size()) return nullptr;
    return &options.menu[static_cast<size_t>(id - 1)];
  }

  // In the menu protocol an empty list of names asks for all properties, hence the early true.
  static bool wanted(GVariant* names, const char* name) {
    if (g_variant_n_children(names) == 0) return true;
    for (gsize i = 0; i < g_variant_n_children(names); ++i) {
      const char* n = nullptr;
      // "&s" borrows the string from the variant, so there is nothing to free.
      g_variant_get_child(names, i, "&s", &n);
      if (std::string_view(n) == name) return true;
    }
    return false;
  }

  // Builds the dictionary of the requested properties for the root or one item. An unknown id
  // yields an empty dictionary, not an error; callers that must refuse such an id check it
  // beforehand.
  GVariant* properties_of(gint32 id, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
      if (wanted(names, "children-display"))
        g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else if (const TrayMenuItem* item = item_at(id)) {
      if (wanted(names, "label"))
        g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(item->label.c_str()));
      if (wanted(names, "enabled")) g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(TRUE));
      if (wanted(names, "visible")) g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&props);
  }

  // Builds one node and, for the root, its children by recursion. Depth 0 means the node alone and
  // a negative depth means no limit. Asked for the root at depth 1, it calls itself for each item
  // with depth 0; at -1 the depth is passed on unchanged. The recursion ends after one level in
  // either case, because only id 0 has children.
  GVariant* layout_of(gint32 id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0)
      for (size_t i = 0; i < options.menu.size(); ++i)
        g_variant_builder_add(&children, "v",
                              layout_of(static_cast<gint32>(i + 1), depth > 0 ? depth - 1 : depth, names));
    return g_variant_new("(i@a{sv}@av)", id, properties_of(id, names), g_variant_builder_end(&children));
  }

  GVariant* menu_property(const char* name) const {
    std::string_view p = name;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    // An empty string array; with length 0 the null pointer is not read.
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // ---- the methods --------------------------------------------------------------------------

  using Handler = void (Impl::*)(GVariant* params, GDBusMethodInvocation* call);
  // One row of the dispatch table. A handler has to complete its call exactly once, with a value
  // or an error, because completing it gives up the invocation.
  struct Method {
    std::string_view interface;
    std::string_view name;
    Handler handle;
  };

  static void refuse_unknown_item(GDBusMethodInvocation* call) {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs", "unknown menu item");
  }

  // The callback runs before the reply, so the host's call stays pending until on_activate
  // returns. The null value stands for a reply without out arguments.
  void activate(GVariant*, GDBusMethodInvocation* call) {
    if (options.on_activate) options.on_activate();
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  // ContextMenu, SecondaryActivate and Scroll change nothing: the host shows the menu.
  void ignore(GVariant*, GDBusMethodInvocation* call) { g_dbus_method_invocation_return_value(call, nullptr); }

  void get_layout(GVariant* params, GDBusMethodInvocation* call) {
    gint32 parent = 0, depth = 0;
    g_autoptr(GVariant) names = nullptr;
    // "@as" hands over a reference to the list, which g_autoptr releases on both ways out.
    g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    // The root is a valid parent although item_at returns null for it.
    if (parent != 0 && !item_at(parent)) return refuse_unknown_item(call);
    g_dbus_method_invocation_return_value(call, g_variant_new("(u@(ia{sv}av))", kLayoutRevision,
                                                              layout_of(parent, depth, names)));
  }

  void get_group_properties(GVariant* params, GDBusMethodInvocation* call) {
    g_autoptr(GVariant) ids = nullptr;
    g_autoptr(GVariant) names = nullptr;
    g_variant_get(params, "(@ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    for (gsize i = 0; i < g_variant_n_children(ids); ++i) {
      gint32 id = 0;
      g_variant_get_child(ids, i, "i", &id);
      // Unknown ids are left out without failing the call, so the reply can be shorter than the
      // request: with two menu entries, ids 0, 7 and 2 bring back entries for 0 and 2.
      if (id == 0 || item_at(id)) g_variant_builder_add(&out, "(i@a{sv})", id, properties_of(id, names));
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
  }

  void get_property(GVariant* params, GDBusMethodInvocation* call) {
    gint32 id = 0;
    const char* name = nullptr;
    g_variant_get(params, "(i&s)", &id, &name);
    // Wraps the one name in a list so that properties_of can do the work. Sinking the floating
    // reference turns it into an owned one, which g_autoptr can then release.
    g_autoptr(GVariant) names = g_variant_ref_sink(g_variant_new_strv(&name, 1));
    g_autoptr(GVariant) props = g_variant_ref_sink(properties_of(id, names));
    // An unknown item and an unknown property both end here as null, because properties_of returns
    // an empty dictionary for an id it does not know. The null type argument accepts a value of
    // any type.
    g_autoptr(GVariant) value = g_variant_lookup_value(props, name, nullptr);
    if (!value)
      return g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "unknown property");
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
  }

  // A click is acted on after the reply: the choice may end the launcher.
  void event(GVariant* params, GDBusMethodInvocation* call) {
    gint32 id = 0;
    const char* kind = nullptr;
    // The null pointers skip the event's data and timestamp, which are not used.
    g_variant_get(params, "(i&svu)", &id, &kind, nullptr, nullptr);
    const TrayMenuItem* item = item_at(id);
    // Id 0 is let through because hosts also send events about the root, such as the menu being
    // opened or closed.
    if (!item && id != 0) return refuse_unknown_item(call);
    // Copied before the reply: kind points into the parameters, which belong to the invocation,
    // and the reply gives that up.
    std::string chosen = item && std::string_view(kind) == "clicked" ? item->id : "";
    g_dbus_method_invocation_return_value(call, nullptr);
    if (!chosen.empty() && options.on_menu) options.on_menu(chosen);
  }

  // Handles a batch in one pass: clicks are collected, unknown ids reported. With two entries,
  // clicks on 1 and 9 put the first entry's id into chosen and 9 into the error list, and the call
  // itself still succeeds.
  void event_group(GVariant* params, GDBusMethodInvocation* call) {
    g_autoptr(GVariant) events = g_variant_get_child_value(params, 0);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::string> chosen;
    for (gsize i = 0; i < g_variant_n_children(events); ++i) {
      gint32 id = 0;
      const char* kind = nullptr;
      g_variant_get_child(events, i, "(i&svu)", &id, &kind, nullptr, nullptr);
      if (const TrayMenuItem* item = item_at(id)) {
        if (std::string_view(kind) == "clicked") chosen.push_back(item->id);
      } else if (id != 0) {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_dbus_method_invocation_return_value(call, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    // Runs after the reply for the same reason as in event, and in the order the clicks came in.
    for (const std::string& id : chosen)
      if (options.on_menu) options.on_menu(id);
  }

  // False means no update is needed: the menu is fixed, so the layout the host already fetched
  // still holds.
  void about_to_show(GVariant*, GDBusMethodInvocation* call) {
    g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
  }

  // Two empty arrays: no item needs an update, and no id is reported as an error.
  void about_to_show_group(GVariant*, GDBusMethodInvocation* call) {
    g_dbus_method_invocation_return_value(call, g_variant_new("(@ai@ai)",
                                                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                              g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  }

  // Interface and method names have to match the introspection text. A new method needs an entry
  // there, which lets the call through, and a row here, which gives it a handler.
  static constexpr Method kMethods[] = {
      {kItemInterface, "Activate", &Impl::activate},
      {kItemInterface, "ContextMenu", &Impl::ignore},
      {kItemInterface, "SecondaryActivate", &Impl::ignore},
      {kItemInterface, "Scroll", &Impl::ignore},
      {kMenuInterface, "GetLayout", &Impl::get_layout},
      {kMenuInterface, "GetGroupProperties", &Impl::get_group_properties},
      {kMenuInterface, "GetProperty", &Impl::get_property},
      {kMenuInterface, "Event", &Impl::event},
      {kMenuInterface, "EventGroup", &Impl::event_group},
      {kMenuInterface, "AboutToShow", &Impl::about_to_show},
      {kMenuInterface, "AboutToShowGroup", &Impl::about_to_show_group},
  };

  // ---- the bus ------------------------------------------------------------------------------

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer data) {
    // The Impl pointer that create passed at registration; GDBus does not own it.
    auto* self = static_cast<Impl*>(data);
    for (const Method& m : kMethods)
      if (m.interface == interface && m.name == method) return (self->*m.handle)(params, call);
    // GDBus itself refuses a method its introspection lacks; this is for one missing above.
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                   const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Both objects share this getter, so the interface has to pick the table. Names overlap:
    // Status is "Active" for the item but "normal" for the menu, and IconThemePath is a string for
    // one and a string array for the other.
    GVariant* v = interface == kMenuInterface ? self->menu_property(name) : self->item_property(name);
    // GDBus requires an error to be set whenever the getter returns null.
    if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "unknown property %s", name);
    return v;
  }

  // Runs when the watch starts with a host already present and again whenever a host takes the
  // name later, so a restarted host is told about the icon anew.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Asynchronous with a limit of 5000 ms, so a slow host does not block the main loop. The
    // completion callback gets null as its data and does not touch Impl, so it may still run after
    // the tray has been destroyed.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          g_autoptr(GError) error = nullptr;
          g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply)
            log.info("tray icon registered");
          else
            log.warn("tray icon not registered", {{"error", error ? error->message : "?"}});
        },
        nullptr);
  }

  // Registering names the item by its bus name, so it waits until the name is ours.
  static void on_name_acquired(GDBusConnection* bus, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The name can be lost and acquired again. A second watch would overwrite the first id, which
    // the destructor could then no longer cancel, and would register the item twice.
    if (self->watcher_watch) return;
    self->watcher_watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         &Impl::on_watcher_appeared, &Impl::on_watcher_vanished, self,
                                                         nullptr);
  }

  // Also called when the name could not be had at the first attempt. The watch starts in
  // on_name_acquired, so until the name has been acquired once no host is told about the icon.
  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
    log.warn("tray icon's bus name not available", {{"name", name}});
  }

  // Also called right after the watch starts if no host is running. The watch stays in place, so a
  // host that starts later still triggers on_watcher_appeared.
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    log.info("no tray host on the session bus; the tray icon waits for one");
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl.
Tray::~Tray() = default;
const std::string& Tray::bus_name() const { return impl_->bus_name; }

// Blocks until queued outgoing messages are written, ignoring any error. Replies are sent
// asynchronously, so a process about to end after a menu choice can call this to let the reply get
// out first.
void Tray::flush() {
  if (impl_->bus) g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

// Success means that the objects are exported and the name requested, not that an icon is visible;
// the name and the registration with a host follow from the main loop. On failure the early
// returns destroy impl, whose destructor undoes the steps already taken.
common::Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  g_autoptr(GError) error = nullptr;
  // This is the process-wide shared connection, which can outlive the tray; that is why the
  // destructor unregisters the objects itself instead of relying on the connection closing.
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) return common::failf("building the tray icon failed: no session bus: {}", message_of(error));
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!impl->node) return common::failf("building the tray icon failed: {}", message_of(error));
  // The null entry is the property setter, which is not needed because each property is declared
  // read-only.
  static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_get_property, nullptr, {}};
  impl->item_registration = g_dbus_connection_register_object(impl->bus, kItemPath,
                                                              g_dbus_node_info_lookup_interface(impl->node,
                                                                                                kItemInterface.data()),
                                                              &vtable, impl.get(), nullptr, &error);
  // The menu is tried only after the item succeeded, because GLib must not be given an error that
  // is already set.
  if (impl->item_registration)
    impl->menu_registration = g_dbus_connection_register_object(
        impl->bus, kMenuPath, g_dbus_node_info_lookup_interface(impl->node, kMenuInterface.data()), &vtable, impl.get(),
        nullptr, &error);
  if (!impl->item_registration || !impl->menu_registration)
    return common::failf("building the tray menu failed: {}", message_of(error));
  // Process id 4242 gives "org.kde.StatusNotifierItem-4242-1". The number at the end is fixed, so
  // two trays in one process would compete for the same name.
  impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  // Requested last, once both objects are exported, so that a host told about the name finds them
  // there. The pointer passed here stays valid after the return below: moving the unique_ptr into
  // Tray does not move the Impl.
  impl->name_owner = g_bus_own_name_on_connection(impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                  &Impl::on_name_acquired, &Impl::on_name_lost, impl.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace shell
