#pragma once
// What the host and its windows share: the GTK main loop's work queue, the web context, the
// bound on bridge calls and the count of open windows that ends the loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <vector>

#include "desktop/gtk/call_slots.hpp"
#include "desktop/gtk/loop_queue.hpp"
#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::gtk {

class WebWindow;

class HostCore {
 public:
  explicit HostCore(shell::HostOptions options);
  ~HostCore();
  // On the GTK main loop's thread, once: closes the windows and lets go of everything of GTK, so
  // that the core itself may go on any thread.
  void shutdown();
  HostCore(const HostCore&) = delete;
  HostCore& operator=(const HostCore&) = delete;

  const shell::HostOptions& options() const { return options_; }
  LoopQueue& queue() { return *queue_; }
  CallSlots& slots() { return *slots_; }

  // GTK main loop only. Made on first use: one context for every window, with the storage folder.
  WebKitWebContext* web_context();
  WebKitSettings* web_settings();

  // Any thread. The loop ends when the last counted window is gone.
  void window_counted() { ++windows_; }
  // GTK main loop only.
  void window_opened(std::shared_ptr<WebWindow> window);
  void window_gone(WebWindow* window);
  // GTK main loop only: closes every window without running their handlers.
  void close_all();
  bool tearing_down() const { return tearing_down_; }

  // Runs the GTK main loop (a GMainLoop) on the calling thread until quit() or the last
  // window.
  void run();
  void quit();  // any thread

 private:
  shell::HostOptions options_;
  std::shared_ptr<LoopQueue> queue_;
  std::shared_ptr<CallSlots> slots_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<int> windows_{0};
  std::atomic<bool> quit_requested_{false};
  bool tearing_down_ = false;
  std::vector<std::shared_ptr<WebWindow>> open_;
};

}  // namespace brimlet::desktop::gtk
