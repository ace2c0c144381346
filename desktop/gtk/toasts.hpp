#pragma once
// Toasts through the desktop's notification service (libnotify). Sending is a D-Bus round
// trip that may hang when the service does, so toasts go out from a thread of their own,
// one after another; the caller only queues. A full queue drops the newest toast.

#include <cstddef>
#include <string>

namespace brimlet::desktop::gtk {

class Toasts {
 public:
  static constexpr std::size_t MAX_WAITING = 32;

  explicit Toasts(const std::string& app_name);
  ~Toasts();
  Toasts(const Toasts&) = delete;
  Toasts& operator=(const Toasts&) = delete;

  // Never throws and never waits for the service.
  void show(const std::string& title, const std::string& message) noexcept;

 private:
  std::string app_name_;
};

}  // namespace brimlet::desktop::gtk
