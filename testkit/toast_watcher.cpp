/*
 * Plays the desktop's notification service on a bus and keeps the texts of each toast sent to it.
 * Calls arrive in on_call() on the peer's thread, which appends to a list under the mutex and
 * signals the condition variable; the test's threads read copies through toasts() and wait_for().
 * The object is registered before the bus name is claimed, and the destructor removes it before
 * the peer goes.
 */
#include "testkit/toast_watcher.hpp"

namespace brimlet::testkit {

namespace {

// GDBus checks incoming arguments against these signatures and rejects a mismatch itself, so
// on_call() can unpack its parameters without checking types.
constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

}  // namespace

ToastWatcher::ToastWatcher(const std::string& bus_address, bool answer)
    : answer_(answer), peer_(std::make_unique<BusPeer>(bus_address)) {
  if (!peer_->connected()) return;
  // GDBus delivers calls in the main context that is the thread's default at registration, so
  // registering inside run() is what brings on_call() to the peer's thread.
  peer_->run([this] {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
    static const GDBusInterfaceVTable vtable{&ToastWatcher::on_call, nullptr, nullptr, {}};
    registration_ =
        g_dbus_connection_register_object(peer_->connection(), "/org/freedesktop/Notifications",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref(node);
  });
  // The name comes last, so a client that sees it owned also finds the object behind it.
  serving_ = registration_ != 0 && peer_->own_name("org.freedesktop.Notifications");
}

ToastWatcher::~ToastWatcher() {
  if (registration_ != 0) {
    // Runs on the peer's thread, the only one that may touch `unanswered_`. Each held call gets an
    // error, which also frees its invocation, and lets a blocked sender go on. Unregistering then
    // stops calls that would reach this object through `self`.
    peer_->run([this] {
      for (auto* invocation : unanswered_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the daemon has gone");
      }
      unanswered_.clear();
      g_dbus_connection_unregister_object(peer_->connection(), registration_);
    });
  }
  peer_.reset();
}

std::vector<Toast> ToastWatcher::toasts() const {
  std::lock_guard lock(mutex_);
  return toasts_;
}

std::vector<Toast> ToastWatcher::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts all toasts since the start, not just new ones: with two recorded, wait_for(2) returns
  // at once. After a timeout the result is shorter than `count`, so callers must check its size.
  arrived_.wait_for(lock, timeout, [&] { return toasts_.size() >= count; });
  return toasts_;
}

void ToastWatcher::on_call(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self) {
  auto* watcher = static_cast<ToastWatcher*>(self);
  const std::string name = method;
  if (name == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // "&s" lends a pointer into `parameters` without copying; the strings are copied when the
    // Toast is built below.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 1, "u", &replaces);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    guint32 id = 0;
    {
      std::lock_guard lock(watcher->mutex_);
      watcher->toasts_.push_back({app, summary, body});
      // Incremented before use, so the first toast gets 1; the notification protocol does not
      // allow 0 as an id.
      id = ++watcher->last_id_;
    }
    // The toast is recorded before any reply, so a sender whose Notify has returned will find it
    // in toasts(), and wait_for() works even when no answer is given.
    watcher->arrived_.notify_all();
    if (!watcher->answer_) {
      watcher->unanswered_.push_back(invocation);  // the invocation is ours until answered
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    // Plain text bodies: what was sent is what is shown.
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "brimlet-toast-watcher", "brimlet", "1", "1.2"));
  } else {
    // Of the declared methods only CloseNotification gets here; null sends an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace brimlet::testkit
