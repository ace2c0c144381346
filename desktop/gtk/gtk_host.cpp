/*
 * Joins windows, tray and toasts behind one host. Windows and the loop go through the shared core;
 * tray changes are posted to its queue and run on the loop in call order, while toasts bypass it.
 */
#include "desktop/gtk/gtk_host.hpp"

#include <gtk/gtk.h>

#include <mutex>
#include <utility>

#include "base/error.hpp"
#include "desktop/gtk/host_core.hpp"
#include "desktop/gtk/toasts.hpp"
#include "desktop/gtk/tray.hpp"
#include "desktop/gtk/web_window.hpp"

namespace brimlet::desktop::gtk {

namespace {

class GtkHost : public shell::WindowHost {
 public:
  explicit GtkHost(const shell::HostOptions& options)
      : core_(std::make_shared<HostCore>(options)), toasts_(options.app_name) {}

  ~GtkHost() override {
    tray_.reset();
    // The core is shared and may outlive the host, so its GTK objects are released here, not in
    // its destructor.
    core_->shutdown();
  }

  std::shared_ptr<shell::Window> create_window(shell::WindowOptions setup) override {
    return WebWindow::create(core_, std::move(setup));
  }

  void run() override { core_->run(); }
  void quit() override { core_->quit(); }

  void start_tray(shell::TrayOptions setup) override {
    // Closing the queue in shutdown() drops posts still waiting, so none uses this after the host
    // is gone.
    core_->queue().post([this, setup = std::move(setup)] {
      // The old tray goes first, so a failed start leaves none.
      tray_.reset();
      try {
        tray_ = std::make_unique<Tray>(setup);
      } catch (const Error&) {
        // No tray icon is better than no application.
      }
    });
  }

  void stop_tray() override {
    core_->queue().post([this] { tray_.reset(); });
  }

  void notify(const std::string& title, const std::string& message) noexcept override {
    toasts_.show(title, message);
  }

 private:
  std::shared_ptr<HostCore> core_;
  Toasts toasts_;
  std::unique_ptr<Tray> tray_;  // loop only
};

}  // namespace

std::unique_ptr<shell::WindowHost> make_host(const shell::HostOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw RuntimeError("the window system cannot start (is there a display?)");
  }
  // The name is the process's, set once.
  static std::once_flag named;
  // The first host decides: if its name is empty, later names are ignored too.
  std::call_once(named, [&] {
    if (!options.app_name.empty()) g_set_application_name(options.app_name.c_str());
  });
  return std::make_unique<GtkHost>(options);
}

}  // namespace brimlet::desktop::gtk
