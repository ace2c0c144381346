#pragma once
// One window showing a web page, on the GTK loop. Every public operation may come from any
// thread: it is posted to the loop, in order behind the window's creation. The bridge's
// calls arrive on the loop, run on threads of their own and are answered on the loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "desktop/gtk/host_core.hpp"
#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::gtk {

class WebWindow : public shell::Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // Counts the window at once and posts its creation to the GTK main loop.
  static std::shared_ptr<WebWindow> create(std::shared_ptr<HostCore> core,
                                           shell::WindowOptions setup);
  ~WebWindow() override;

  void load_url(const std::string& url) override;
  void run_script(const std::string& script) override;
  void show() override;
  void hide() override;
  void restore() override;
  void minimize() override;
  bool maximize() override;
  void toggle_fullscreen() override;
  void destroy() override;
  bool alive() const override { return alive_; }
  void on_closing(std::function<bool()> handler) override;
  void on_closed(std::function<void()> handler) override;

  // GTK main loop only: destroys the window without asking and without its handlers (the host is
  // going away).
  void close_now();

 private:
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };

  WebWindow(std::shared_ptr<HostCore> core, shell::WindowOptions setup);
  void post(void (WebWindow::*op)());
  void build();
  void attach_bridge(WebKitUserContentManager* content);
  void load_page();
  void do_show();
  void do_hide();
  void do_restore();
  void do_minimize();
  void do_maximize();
  void do_toggle_fullscreen();
  void do_destroy();
  void do_run_script(const std::string& script);
  void run_waiting_scripts();

  bool page_may_call() const;
  void receive_call(JSCValue* value, WebKitScriptMessageReply* reply);
  void start_call(std::uint64_t key, std::string text);
  void answer(std::uint64_t key, const std::string& text);
  void drop_replies();
  void gone();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                            WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer);

  std::shared_ptr<HostCore> core_;
  const shell::WindowOptions setup_;
  const std::set<std::string> methods_;
  std::atomic<bool> alive_{true};

  base::Mutex handlers_mutex_;
  std::function<bool()> closing_ BRIMLET_GUARDED_BY(handlers_mutex_);
  std::function<void()> closed_ BRIMLET_GUARDED_BY(handlers_mutex_);

  // GTK main loop only.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool fullscreen_ = false;
  bool own_page_expected_ = false;  // the HTML text is being loaded
  bool own_page_shown_ = false;     // the committed page is the HTML text
  bool closed_reported_ = false;
  bool loading_ = false;              // a page load has started and not yet ended
  std::vector<std::string> scripts_;  // waiting for that load to end
  std::uint64_t next_key_ = 1;
  std::map<std::uint64_t, PendingReply> replies_;
};

}  // namespace brimlet::desktop::gtk
