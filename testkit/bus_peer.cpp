/*
 * Keeps a D-Bus connection whose handlers are served by a main loop on one extra thread. The
 * constructor waits until that thread has connected or failed, run() hands work to the loop, and
 * the destructor closes the connection there before it ends the loop and joins.
 */
#include "testkit/bus_peer.hpp"

#include <future>

namespace brimlet::testkit {

BusPeer::BusPeer(const std::string& address)
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  std::promise<GDBusConnection*> ready;
  auto connected = ready.get_future();
  thread_ = std::thread([this, address, &ready] {
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    ready.set_value(connection);
    if (connection) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  connection_ = connected.get();
  if (!connection_) {
    // Joined here, so the destructor finds no thread and skips run(), which would have no loop to
    // serve it.
    thread_.join();
  }
}

BusPeer::~BusPeer() {
  if (thread_.joinable()) {
    run([this] { g_dbus_connection_close_sync(connection_, nullptr, nullptr); });
    // The run() above returned only once the loop had dispatched it, so this quit cannot come
    // before the loop starts and be lost.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  if (connection_) g_object_unref(connection_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void BusPeer::run(const std::function<void()>& work) {
  struct Call {
    // Lives on the caller's stack, which holds because run() waits for `done` before it returns.
    const std::function<void()>* work;
    std::promise<void> done;
  } call{&work, {}};
  auto done = call.done.get_future();
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->work)();
        c->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &call);
  done.wait();
}

bool BusPeer::own_name(const std::string& name) {
  if (!connection_) return false;
  // Blocks the calling thread, for 5000 ms at most; no reply counts as a refusal.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  return result == 1;  // primary owner
}

}  // namespace brimlet::testkit
