#pragma once
// The Linux window host: GTK 3 windows showing WebKitGTK pages, an app indicator in the
// tray, toasts through libnotify.
//
// Make it on the thread that will call run() (the main thread): GTK is started there and
// the window loop runs there. The web views share one web context whose cookies (an
// SQLite file), page storage and cache live under HostOptions::storage_dir.

#include <memory>

#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::gtk {

// Throws RuntimeError when GTK cannot start (no display).
std::unique_ptr<shell::WindowHost> make_host(const shell::HostOptions& options);

}  // namespace brimlet::desktop::gtk
