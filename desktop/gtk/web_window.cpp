/*
 * Shows one web page in a GTK window and carries calls from the page's JavaScript to the host's
 * bridge. Operations are queued as closures for the GTK loop, where build() runs first and the do_
 * methods then act on the widgets. A bridge call enters through on_message, is parked under a key
 * in replies_, runs on another thread and comes back through the queue to answer(). Scripts are
 * held while loading_ is set and released when the load ends. Destroying the window leads to
 * gone(), which settles open replies and clears the widget pointers.
 */
#include "desktop/gtk/web_window.hpp"

#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/gtk/bridge_scripts.hpp"
#include "desktop/shell/bridge_protocol.hpp"

namespace brimlet::desktop::gtk {

namespace {

// Once this many scripts wait for one load, later ones are dropped without a word to the caller.
constexpr std::size_t MAX_WAITING_SCRIPTS = 1000;

// A null world puts the script among the page's own globals; a named world shares the document but
// keeps its JavaScript variables apart. Either way it runs in the top frame only, before the
// page's own scripts.
void add_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr)
            : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

const std::string& world_name() {
  static const std::string name(BRIDGE_WORLD);
  return name;
}

const std::string& handler_name() {
  static const std::string name(BRIDGE_HANDLER);
  return name;
}

// An address of the host's own scheme, however it is written.
bool app_address(const char* uri) {
  return uri && base::ascii_lower(uri).starts_with(std::string(APP_SCHEME) + ":");
}

}  // namespace

std::shared_ptr<WebWindow> WebWindow::create(std::shared_ptr<HostCore> core,
                                             shell::WindowOptions setup) {
  std::shared_ptr<WebWindow> window(new WebWindow(std::move(core), std::move(setup)));
  window->core_->window_counted();
  window->post(&WebWindow::build);
  return window;
}

// methods_ reads setup_.bridge, so setup_ must stay declared before methods_ in the class: members
// are initialised in declaration order, and the parameter has been moved from by then.
WebWindow::WebWindow(std::shared_ptr<HostCore> core, shell::WindowOptions setup)
    : core_(std::move(core)),
      setup_(std::move(setup)),
      methods_(shell::method_names(setup_.bridge.get())) {}

// Nothing of GTK here: the last reference may go on any thread. The loop has let go of
// every GTK object by then (gone()).
WebWindow::~WebWindow() = default;

// The closure holds a strong reference, so the window outlives its queued operations even when the
// caller has let go of it.
void WebWindow::post(void (WebWindow::*op)()) {
  core_->queue().post([self = shared_from_this(), op] { (self.get()->*op)(); });
}

void WebWindow::load_url(const std::string& url) {
  core_->queue().post([self = shared_from_this(), url] {
    if (!self->view_) return;
    self->own_page_expected_ = false;
    // Set before WebKit reports the start, so that a script posted right after this waits for the
    // new page.
    self->loading_ = true;
    webkit_web_view_load_uri(self->view_, url.c_str());
  });
}

void WebWindow::run_script(const std::string& script) {
  core_->queue().post([self = shared_from_this(), script] { self->do_run_script(script); });
}

// A script made while a page loads is meant for that page, not for the one it replaces:
// it waits for the load to end.
void WebWindow::do_run_script(const std::string& script) {
  if (!view_) return;
  if (loading_) {
    // A load that never ends must not hold scripts without bound.
    if (scripts_.size() < MAX_WAITING_SCRIPTS) scripts_.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebWindow::run_waiting_scripts() {
  // Cleared first, or do_run_script() would put each script straight back in the queue.
  loading_ = false;
  auto waiting = std::move(scripts_);
  scripts_.clear();
  for (const auto& script : waiting)
    do_run_script(script);
}

void WebWindow::show() {
  post(&WebWindow::do_show);
}
void WebWindow::hide() {
  post(&WebWindow::do_hide);
}
void WebWindow::restore() {
  post(&WebWindow::do_restore);
}
void WebWindow::minimize() {
  post(&WebWindow::do_minimize);
}
void WebWindow::toggle_fullscreen() {
  post(&WebWindow::do_toggle_fullscreen);
}

// The answer comes from the window's own make, not from the loop, so that any thread gets
// it at once.
bool WebWindow::maximize() {
  if (!setup_.resizable || !alive_) return false;
  post(&WebWindow::do_maximize);
  return true;
}

void WebWindow::destroy() {
  // Cleared here and not on the loop, so alive() and maximize() answer false as soon as this
  // returns.
  alive_ = false;
  post(&WebWindow::do_destroy);
}

void WebWindow::on_closing(std::function<bool()> handler) {
  base::MutexLock lock(handlers_mutex_);
  closing_ = std::move(handler);
}

void WebWindow::on_closed(std::function<void()> handler) {
  base::MutexLock lock(handlers_mutex_);
  closed_ = std::move(handler);
}

void WebWindow::build() {
  if (core_->tearing_down()) return;
  try {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), setup_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), setup_.width, setup_.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), setup_.resizable);
    if (setup_.min_width > 0 || setup_.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = setup_.min_width;
      hints.min_height = setup_.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (setup_.bridge) attach_bridge(content);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_->web_context(),
                                         "settings", core_->web_settings(), "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    // The handlers get a bare pointer to this object; gone() disconnects those on the view and its
    // content manager before the object can be freed.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
    core_->window_opened(shared_from_this());
    load_page();
    gtk_widget_show(GTK_WIDGET(view_));
    if (!setup_.hidden) gtk_widget_show(window_);
  } catch (...) {
    if (window_) {
      gtk_widget_destroy(window_);
    } else {
      gone();
    }
  }
}

void WebWindow::attach_bridge(WebKitUserContentManager* content) {
  const std::string origin = shell::origin_of(setup_.bridge_origin);
  const std::vector<std::string> names(methods_.begin(), methods_.end());
  // The relay runs in the named world, and the message handler is registered for that world alone,
  // so the page's own scripts do not find the handler.
  add_script(content, relay_script(origin), world_name().c_str());
  add_script(content, page_script(names, origin), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler_name();
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, handler_name().c_str(), world_name().c_str());
}

void WebWindow::load_page() {
  loading_ = true;
  if (!setup_.url.empty()) {
    webkit_web_view_load_uri(view_, setup_.url.c_str());
    return;
  }
  // Has to precede the load: on_policy refuses an app address that is not expected, and
  // on_load_changed would not mark the page as own.
  own_page_expected_ = true;
  const std::string base(APP_BASE_URI);
  webkit_web_view_load_html(view_, setup_.html.c_str(), base.c_str());
}

void WebWindow::do_show() {
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::do_hide() {
  if (window_) gtk_widget_hide(window_);
}

void WebWindow::do_restore() {
  if (!window_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  do_show();
}

void WebWindow::do_minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

void WebWindow::do_maximize() {
  if (window_) gtk_window_maximize(GTK_WINDOW(window_));
}

void WebWindow::do_toggle_fullscreen() {
  if (!window_) return;
  // Flipped at once, without waiting for on_state, so two toggles posted in a row go full screen
  // and back.
  fullscreen_ = !fullscreen_;
  if (fullscreen_) {
    gtk_window_fullscreen(GTK_WINDOW(window_));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(window_));
  }
}

void WebWindow::do_destroy() {
  // Destroying emits destroy but not delete-event, so the closing handler is not asked; on_destroy
  // goes on to gone().
  if (window_) gtk_widget_destroy(window_);
}

void WebWindow::close_now() {
  if (window_) {
    gtk_widget_destroy(window_);
  } else {
    gone();
  }
}

bool WebWindow::page_may_call() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri) return false;
  return shell::may_call(uri, setup_.bridge_origin, APP_BASE_URI, own_page_shown_);
}

void WebWindow::receive_call(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(value)) {
    char* raw = jsc_value_to_string(value);
    text = raw ? raw : "";
    g_free(raw);
  }
  const std::int64_t id = shell::call_id(text);
  // Keys are counted here and not taken from the page, so two calls bearing the same id keep
  // separate replies.
  const std::uint64_t key = next_key_++;
  // Both references must outlast this signal handler, as the answer may come much later; answer()
  // or drop_replies() gives them back. Stored before the page check because a refusal is also sent
  // through answer().
  replies_[key] = {webkit_script_message_reply_ref(reply),
                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  if (!page_may_call()) {
    answer(key, shell::failure_reply(id, shell::REFUSED_PAGE_ERROR));
    return;
  }
  start_call(key, std::move(text));
}

void WebWindow::start_call(std::uint64_t key, std::string text) {
  const std::int64_t id = shell::call_id(text);
  shell::BridgeCall call;
  try {
    call = shell::parse_call(text, methods_);
  } catch (const std::exception& e) {
    answer(key, shell::failure_reply(id, describe(e)));
    return;
  }
  // Weak, so a slow call does not keep a closed window alive.
  std::weak_ptr<WebWindow> self = shared_from_this();
  auto run = [self, bridge = setup_.bridge, call = std::move(call), key] {
    std::string result;
    try {
      result = shell::success_reply(call.id, bridge->call(call.method, call.args));
    } catch (const std::exception& e) {
      result = shell::failure_reply(call.id, describe(e));
    } catch (...) {
      result = shell::failure_reply(call.id, "Error: the call failed");
    }
    if (auto window = self.lock()) {
      // replies_ and the WebKit objects belong to the loop, so the result goes back there. The
      // window may end while the result is queued, hence the second lock.
      window->core_->queue().post([self, key, result = std::move(result)] {
        if (auto w = self.lock()) w->answer(key, result);
      });
    }
  };
  if (!core_->slots().try_start(std::move(run))) {
    answer(key, shell::failure_reply(id, "RuntimeError: too many calls are running (" +
                                             std::to_string(core_->slots().limit()) +
                                             "); try again when one has finished"));
  }
}

void WebWindow::answer(std::uint64_t key, const std::string& text) {
  const auto it = replies_.find(key);
  // A call may finish after its window: if call 3 is running when gone() clears replies_, a result
  // already queued for key 3 finds nothing here and is dropped.
  if (it == replies_.end()) return;
  JSCValue* value = jsc_value_new_string(it->second.context, text.c_str());
  webkit_script_message_reply_return_value(it->second.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(it->second.reply);
  g_object_unref(it->second.context);
  replies_.erase(it);
}

void WebWindow::drop_replies() {
  for (auto& [key, pending] : replies_) {
    webkit_script_message_reply_return_error_message(pending.reply, "the window has closed");
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  replies_.clear();
}

void WebWindow::gone() {
  // close_now() and the destroy signal can both lead here; the replies, the handler and the core
  // must see the end once.
  if (closed_reported_) return;
  closed_reported_ = true;
  alive_ = false;
  drop_replies();
  // The manager is reached through view_, so this must come before the pointers are cleared. Null
  // pointers then turn queued do_ operations into no-ops.
  if (view_) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  window_ = nullptr;
  view_ = nullptr;
  std::function<void()> handler;
  {
    // Copied out so the lock is not held while the handler runs; the handler may then call
    // on_closed() itself.
    base::MutexLock lock(handlers_mutex_);
    handler = closed_;
  }
  if (handler && !core_->tearing_down()) {
    try {
      handler();
    } catch (...) {
      base::log::debug_error("gtk", "a window's closed handler failed");
    }
  }
  // May drop the last reference to this window: nothing after it.
  core_->window_gone(this);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  std::function<bool()> handler;
  {
    base::MutexLock lock(window->handlers_mutex_);
    handler = window->closing_;
  }
  // GTK reads FALSE as leave to destroy the window and TRUE as handled: a handler answering false
  // gives TRUE, and the window stays.
  if (!handler) return FALSE;
  try {
    return handler() ? FALSE : TRUE;
  } catch (...) {
    base::log::debug_error("gtk", "a window's closing handler failed");
    return TRUE;  // a failing handler keeps the window rather than losing it
  }
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  static_cast<WebWindow*>(self)->gone();
}

// Full screen may also end by the window manager's hand; toggling follows what the window is.
gboolean WebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<WebWindow*>(self)->fullscreen_ =
      (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WebWindow*>(self)->receive_call(value, reply);
  // TRUE tells WebKit that the reply will be given, if not yet; the reference taken in
  // receive_call() makes that possible.
  return TRUE;
}

gboolean WebWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer self) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only the host itself puts a page at the app's own address.
  if (app_address(uri) && !static_cast<WebWindow*>(self)->own_page_expected_) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// own_page_expected_ is good for one commit. load_page() sets it; the commit moves it to
// own_page_shown_; a later link to the app address is then refused by on_policy. Once load_url()
// commits another page, own_page_shown_ falls to false and page_may_call() passes that on.
void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) window->loading_ = true;
  // WebKit reports the finish after a failed load too, so waiting scripts are not stuck behind
  // one.
  if (event == WEBKIT_LOAD_FINISHED) window->run_waiting_scripts();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  const bool own = app_address(uri) && window->own_page_expected_;
  window->own_page_shown_ = own;
  if (own) window->own_page_expected_ = false;
}

// No error page at the app's own address: it would be a page the host did not give.
gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*, gpointer) {
  return app_address(uri);
}

gboolean WebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Camera, location, notifications and the like are refused without asking the user.
  webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace brimlet::desktop::gtk
