#include "desktop/gtk/toasts.hpp"

#include <glib.h>
#include <libnotify/notify.h>

#include <deque>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "base/mutex.hpp"

namespace brimlet::desktop::gtk {

namespace {

struct Waiting {
  const void* owner;
  std::string app_name;
  std::string title;
  std::string message;
};

// libnotify keeps one connection to the service for the process, and its proxy follows
// the service's owner on the main context of the thread that made it. So one sender for
// the process, on a thread with a context of its own that it turns before each toast:
// a service that went and came back is found again even when no window loop runs.
class Sender {
 public:
  static Sender& instance() {
    static Sender* sender = new Sender;  // lives as long as the process: the thread may hang
    return *sender;
  }

  void queue(Waiting toast) {
    base::MutexLock lock(mutex_);
    std::size_t mine = 0;
    for (const auto& w : waiting_)
      mine += w.owner == toast.owner;
    if (mine >= Toasts::MAX_WAITING) return;
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    waiting_.push_back(std::move(toast));
    wake_.notify_one();
  }

  void forget(const void* owner) {
    base::MutexLock lock(mutex_);
    std::erase_if(waiting_, [owner](const Waiting& w) { return w.owner == owner; });
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    base::MutexLock lock(mutex_);
    while (true) {
      while (waiting_.empty())
        wake_.wait(lock);
      Waiting toast = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      while (g_main_context_iteration(context, FALSE)) {
      }
      send(toast);
      lock.lock();
    }
  }

  // A service that reads markup in the body would take "<b>" or "&" in a channel's name
  // as markup; the text is shown as written.
  static std::string body_for_service(const std::string& message) {
    bool markup = false;
    if (GList* caps = notify_get_server_caps()) {
      for (GList* c = caps; c; c = c->next) {
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
      }
      g_list_free_full(caps, g_free);
    }
    if (!markup) return message;
    gchar* escaped = g_markup_escape_text(message.c_str(), -1);
    std::string out(escaped);
    g_free(escaped);
    return out;
  }

  static void send(const Waiting& toast) {
    if (!notify_is_initted() && !notify_init(toast.app_name.c_str())) return;
    NotifyNotification* shown = notify_notification_new(
        toast.title.c_str(), body_for_service(toast.message).c_str(), nullptr);
    notify_notification_set_app_name(shown, toast.app_name.c_str());
    GError* error = nullptr;
    notify_notification_show(shown, &error);
    if (error) g_error_free(error);
    g_object_unref(shown);
  }

  base::Mutex mutex_;
  base::CondVar wake_;
  std::deque<Waiting> waiting_ BRIMLET_GUARDED_BY(mutex_);
  bool started_ BRIMLET_GUARDED_BY(mutex_) = false;
};

}  // namespace

Toasts::Toasts(const std::string& app_name) : app_name_(app_name) {}

// The application is ending: its toasts still waiting are dropped.
Toasts::~Toasts() {
  Sender::instance().forget(this);
}

void Toasts::show(const std::string& title, const std::string& message) noexcept {
  try {
    Sender::instance().queue({this, app_name_, title, message});
  } catch (...) {
    // A toast is never worth a failure.
    base::log::debug_error("gtk", "a toast was not queued");
  }
}

}  // namespace brimlet::desktop::gtk
