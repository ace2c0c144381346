#include "desktop/gtk/host_core.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "desktop/gtk/bridge_scripts.hpp"
#include "desktop/gtk/web_window.hpp"

namespace brimlet::desktop::gtk {

namespace fs = std::filesystem;

namespace {

void private_folder(const fs::path& folder) {
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

// The app's own scheme serves nothing: a page given as text reaches no file through it.
void refuse_request(WebKitURISchemeRequest* request, gpointer) {
  GError* error =
      g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "nothing is served here");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

WebKitWebsiteDataManager* data_manager(const fs::path& storage) {
  if (storage.empty()) return webkit_website_data_manager_new_ephemeral();
  private_folder(storage);
  const fs::path data = storage / "data";
  const fs::path cache = storage / "cache";
  private_folder(data);
  private_folder(cache);
  return webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
}

}  // namespace

HostCore::HostCore(shell::HostOptions options)
    : options_(std::move(options)),
      queue_(LoopQueue::create()),
      slots_(CallSlots::create()),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

HostCore::~HostCore() {
  if (loop_) g_main_loop_unref(loop_);
}

void HostCore::shutdown() {
  queue_->close();
  close_all();
  if (settings_) g_object_unref(settings_);
  if (context_) g_object_unref(context_);
  settings_ = nullptr;
  context_ = nullptr;
  // Lets the destroyed views hand their web processes back before another host starts.
  for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

WebKitWebContext* HostCore::web_context() {
  if (context_) return context_;
  WebKitWebsiteDataManager* manager = data_manager(options_.storage_dir);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager);
  if (!options_.storage_dir.empty()) {
    const fs::path jar = options_.storage_dir / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(cookies, jar.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  webkit_cookie_manager_set_accept_policy(cookies, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context_, std::string(APP_SCHEME).c_str(), refuse_request,
                                         nullptr, nullptr);
  return context_;
}

WebKitSettings* HostCore::web_settings() {
  if (settings_) return settings_;
  settings_ = webkit_settings_new();
  if (!options_.user_agent.empty()) {
    webkit_settings_set_user_agent(settings_, options_.user_agent.c_str());
  }
  webkit_settings_set_enable_developer_extras(settings_, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings_, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings_, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings_, FALSE);
  // The pages are documents, not scenes: composited on the CPU they start sooner and
  // take less memory than through GL, which without a GPU (as under Xvfb) is software
  // GL anyway.
  webkit_settings_set_hardware_acceleration_policy(settings_,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings_;
}

void HostCore::window_opened(std::shared_ptr<WebWindow> window) {
  open_.push_back(std::move(window));
}

void HostCore::window_gone(WebWindow* window) {
  // The last reference may be this one: keep the window alive until the loop is told.
  std::shared_ptr<WebWindow> keep;
  const auto it = std::find_if(open_.begin(), open_.end(),
                               [window](const auto& w) { return w.get() == window; });
  if (it != open_.end()) {
    keep = *it;
    open_.erase(it);
  }
  if (--windows_ == 0) g_main_loop_quit(loop_);
}

void HostCore::close_all() {
  tearing_down_ = true;
  const auto windows = open_;
  for (const auto& window : windows)
    window->close_now();
}

void HostCore::run() {
  if (quit_requested_.exchange(false)) return;
  g_main_loop_run(loop_);
  quit_requested_ = false;
  // What was done last (a window destroyed) reaches the screen before run() returns.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void HostCore::quit() {
  quit_requested_ = true;
  g_main_loop_quit(loop_);
  // A quit just before the loop starts would be lost by g_main_loop_quit alone.
  queue_->post([this] {
    if (quit_requested_) g_main_loop_quit(loop_);
  });
}

}  // namespace brimlet::desktop::gtk
