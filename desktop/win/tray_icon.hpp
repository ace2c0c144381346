#pragma once
// The notification-area icon: its picture, tooltip and popup menu, and the balloons that
// serve as the application's toasts. Lives on the window loop.

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/window_host.hpp"

namespace brimlet::desktop::win {

// The message the icon's events arrive as, and the icon's number.
inline constexpr UINT TRAY_MESSAGE = WM_APP + 1;
inline constexpr UINT TRAY_ICON_ID = 1;
// The first menu command: item i is FIRST_COMMAND + i.
inline constexpr UINT FIRST_COMMAND = 100;

// An icon from a width * height RGBA picture (rows top to bottom, not premultiplied);
// ValueError when the picture's size does not match. The caller destroys it.
HICON make_icon(int width, int height, const std::vector<std::uint8_t>& rgba);

class TrayIcon {
 public:
  // Runs an item's action somewhere other than the window loop.
  using Runner = std::function<void(std::function<void()>)>;

  // `setup` empty of items and picture: an icon only for balloons (the system's application
  // icon). `ended` is called on the window loop when such an icon's balloon has gone.
  TrayIcon(shell::TrayOptions setup, Runner runner, std::function<void()> ended = {});
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void balloon(const std::string& title, const std::string& message);
  HWND window() const { return window_; }
  // Whether the shell holds the icon now (false while no taskbar is there to take it).
  bool shown() const { return shown_; }

 private:
  static LRESULT CALLBACK _procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam);
  NOTIFYICONDATAW _data(UINT flags) const;
  void _add();
  void _show_menu(POINT at);
  void _run(std::size_t item);
  void _activate();

  shell::TrayOptions setup_;
  Runner runner_;
  std::function<void()> ended_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  bool own_icon_ = false;
  bool shown_ = false;
  UINT taskbar_created_ = 0;
  DWORD last_activation_ = 0;
};

}  // namespace brimlet::desktop::win
