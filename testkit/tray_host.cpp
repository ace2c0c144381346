/*
 * Stands in for the desktop's tray on a bus and operates the icon that registered last. on_call()
 * runs on the peer's thread and stores the icon's bus name and object path under the mutex, which
 * wakes wait_for_item(). The other public methods then make blocking calls to that address from
 * the caller's thread, so a test waits for the item first; before that they return empty or false.
 * click() builds on menu(), which in turn asks the icon for its "Menu" property to find the menu
 * object.
 */
#include "testkit/tray_host.hpp"

namespace brimlet::testkit {

namespace {

constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
// The limit for one call, not for a whole method: click() can make four (property, layout,
// property, event) and so take up to about 20 seconds.
constexpr int CALL_TIMEOUT_MS = 5000;

}  // namespace

TrayHost::TrayHost(const std::string& bus_address) : peer_(std::make_unique<BusPeer>(bus_address)) {
  if (!peer_->connected()) return;
  // Registered on the peer's thread, so that GDBus delivers on_call() and on_property() there.
  peer_->run([this] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
    static const GDBusInterfaceVTable vtable{
        &TrayHost::on_call, &TrayHost::on_property, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(peer_->connection(), "/StatusNotifierWatcher",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
  });
  // Claimed only after the object exists, so an icon that reacts to the name appearing can
  // register straight away.
  serving_ = registration_ != 0 && peer_->own_name("org.kde.StatusNotifierWatcher");
}

TrayHost::~TrayHost() {
  if (registration_ != 0) {
    // The registration holds a bare pointer to this object, so it has to go before the members its
    // callbacks use.
    peer_->run([this] { g_dbus_connection_unregister_object(peer_->connection(), registration_); });
  }
  peer_.reset();
}

void TrayHost::on_call(GDBusConnection* connection, const char* sender, const char*, const char*,
                       const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const char* given = nullptr;
    g_variant_get(parameters, "(&s)", &given);
    // An item names itself by its object path (on the caller's connection) or by a bus name.
    const std::string text = given ? given : "";
    {
      std::lock_guard lock(host->mutex_);
      // A path "/org/app/Item" sent by ":1.42" is stored as ":1.42" and "/org/app/Item"; a name
      // "org.app.Item" is stored as it is, with the path "/StatusNotifierItem". A later
      // registration replaces the earlier one.
      host->service_ = text.starts_with('/') ? sender : text;
      host->path_ = text.starts_with('/') ? text : "/StatusNotifierItem";
    }
    host->registered_.notify_all();
    // item_service() and item_path() lock the mutex themselves, and it is not recursive, so the
    // block above must have ended. The signal carries both joined, such as ":1.42/org/app/Item".
    const std::string announced = host->item_service() + host->item_path();
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", announced.c_str()), nullptr);
  }
  // Also the whole answer to RegisterStatusNotifierHost, which changes nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TrayHost::on_property(GDBusConnection*, const char*, const char*, const char*,
                                const char* name, GError**, gpointer self) {
  auto* host = static_cast<TrayHost*>(self);
  const std::string property = name;
  // True from the start, without a host having registered, so an icon that asks first finds a tray
  // to show itself in.
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems: a list with one entry in the form the signal
  // uses, or an empty list before a registration.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  const std::string service = host->item_service();
  if (!service.empty()) {
    const std::string item = service + host->item_path();
    g_variant_builder_add(&items, "s", item.c_str());
  }
  return g_variant_builder_end(&items);
}

std::string TrayHost::item_service() const {
  std::lock_guard lock(mutex_);
  return service_;
}

std::string TrayHost::item_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

bool TrayHost::wait_for_item(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An icon that registered before the call counts too, so there is no race between starting the
  // program and waiting for it. Returns false on timeout.
  return registered_.wait_for(lock, timeout, [this] { return !service_.empty(); });
}

// Takes over a floating `parameters` in every case, so callers can pass g_variant_new() directly.
// The reply belongs to the caller and must be unreferenced; null stands for no item, an error, a
// timeout or a reply that is not of `reply_type`.
GVariant* TrayHost::call(const std::string& path, const char* interface, const char* method,
                         GVariant* parameters, const char* reply_type) {
  const std::string service = item_service();
  if (service.empty() || path.empty()) {
    // The call that would have consumed the floating value is not made, so it is sunk and released
    // here.
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return nullptr;
  }
  return g_dbus_connection_call_sync(peer_->connection(), service.c_str(), path.c_str(), interface,
                                     method, parameters,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
}

std::string TrayHost::property(const std::string& name) {
  GVariant* reply = call(item_path(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", ITEM_INTERFACE, name.c_str()), "(v)");
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // "Menu" is an object path and the other names are plain strings; g_variant_get_string() reads
  // both. A value of another type gives an empty text, just like a failed call.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

std::vector<TrayMenuItem> TrayHost::menu() {
  std::vector<TrayMenuItem> items;
  const std::string menu_path = property("Menu");
  const std::string service = item_service();
  if (menu_path.empty()) return items;
  auto* empty = g_variant_new_strv(nullptr, 0);
  // Asks for the children of item 0, the root, to any depth (-1), and with an empty name list for
  // all their properties. The reply is a revision number followed by the root as (id, properties,
  // children), hence child 1 and then child 2 below.
  GVariant* reply = g_dbus_connection_call_sync(
      peer_->connection(), service.c_str(), menu_path.c_str(), MENU_INTERFACE, "GetLayout",
      g_variant_new("(ii@as)", 0, -1, empty), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
  if (!reply) return items;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child comes wrapped in a variant; unwrapped it has the same (id, properties, children)
    // form as the root.
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuItem item;
    g_variant_get_child(child, 0, "i", &item.id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    // `label` points into the properties, so it is copied before they are released. An entry
    // without a label, as separators usually are, stays in the list with an empty one.
    if (g_variant_lookup(props, "label", "&s", &label) && label) item.label = label;
    g_variant_unref(props);
    items.push_back(item);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

bool TrayHost::click(const std::string& label) {
  // Reads the menu afresh, so the id belongs to the current layout. With equal labels the first
  // one is clicked.
  for (const auto& item : menu()) {
    if (item.label != label) continue;
    const std::string menu_path = property("Menu");
    GVariant* reply = g_dbus_connection_call_sync(
        peer_->connection(), item_service().c_str(), menu_path.c_str(), MENU_INTERFACE, "Event",
        g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    // False here means that the icon did not accept the event, so the result does not tell a
    // missing label from a failed call.
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

bool TrayHost::activate() {
  GVariant* reply =
      call(item_path(), ITEM_INTERFACE, "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace brimlet::testkit
