#pragma once
// The tray icon: an app indicator (StatusNotifierItem) with a menu. Lives on the window
// loop; menu actions run on threads of their own. The picture is written as a PNG into a
// private folder under the user's runtime folder, because the indicator hands the tray a
// file name; the folder goes with the icon.

#include <filesystem>
#include <memory>

#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::gtk {

class Tray {
 public:
  // On the window loop. Throws RuntimeError when the picture cannot be written.
  explicit Tray(const shell::TrayOptions& setup);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  struct Parts;  // the loop's callbacks in tray.cpp reach it

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace brimlet::desktop::gtk
