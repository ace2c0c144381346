#pragma once
// A notification daemon for tests: serves org.freedesktop.Notifications on a bus (the
// test's private session) and records each toast as the daemon receives it, so a test
// reads toasts the way the desktop would show them.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/bus_peer.hpp"

namespace brimlet::testkit {

struct Toast {
  std::string app_name;
  std::string summary;
  std::string body;
};

class ToastWatcher {
 public:
  // `answer` false: a daemon that hangs, recording toasts but never answering (until it
  // goes).
  explicit ToastWatcher(const std::string& bus_address, bool answer = true);
  ~ToastWatcher();
  ToastWatcher(const ToastWatcher&) = delete;
  ToastWatcher& operator=(const ToastWatcher&) = delete;

  // False when the bus could not be reached or another daemon holds the name.
  bool serving() const { return serving_; }
  std::vector<Toast> toasts() const;
  // Waits until at least `count` toasts arrived; returns what arrived by then.
  std::vector<Toast> wait_for(std::size_t count, std::chrono::milliseconds timeout);

 private:
  static void on_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                      const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Toast> toasts_;
  guint32 last_id_ = 0;
  bool answer_ = true;
  std::vector<GDBusMethodInvocation*> unanswered_;  // the peer's thread only
  guint registration_ = 0;
  bool serving_ = false;
  std::unique_ptr<BusPeer> peer_;
};

}  // namespace brimlet::testkit
