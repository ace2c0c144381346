#include "desktop/win/tray_icon.hpp"

#include <shellapi.h>

#include <cstring>

#include "base/error.hpp"
#include "desktop/win/text.hpp"

namespace brimlet::desktop::win {

namespace {

constexpr wchar_t TRAY_CLASS[] = L"BrimletTray";
constexpr UINT_PTR BALLOON_TIMER = 1;
constexpr UINT BALLOON_LIFE = 30000;
constexpr UINT_PTR RETRY_TIMER = 2;
constexpr UINT RETRY_EVERY = 1000;

void _register_class() {
  static const bool registered = [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = TRAY_CLASS;
    return RegisterClassExW(&type) != 0;
  }();
  (void)registered;
}

template <std::size_t N>
void _copy(wchar_t (&field)[N], const std::string& text) {
  // One unit is kept for the terminator, which the copy below includes: a field of 128 units takes
  // at most 127 of text.
  std::wstring wide = clip(to_wide(text), N - 1);
  std::memcpy(field, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
}

}  // namespace

HICON make_icon(int width, int height, const std::vector<std::uint8_t>& rgba) {
  // The sign is tested first because a negative width would turn into a huge size_t. A 16x16
  // picture needs 16 * 16 * 4 = 1024 bytes.
  if (width <= 0 || height <= 0 || width > 256 || height > 256 ||
      rgba.size() != static_cast<std::size_t>(width) * height * 4)
    throw ValueError("a tray picture of " + std::to_string(width) + "x" + std::to_string(height) +
                     " needs " + std::to_string(std::size_t(width) * height * 4) + " bytes, not " +
                     std::to_string(rgba.size()));
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = width;
  header.bV5Height = -height;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                   &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color) throw RuntimeError("cannot make the tray picture's bitmap");
  auto* pixels = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // Icons take straight (not premultiplied) alpha, in BGRA order.
    pixels[i] = rgba[i + 2];
    pixels[i + 1] = rgba[i + 1];
    pixels[i + 2] = rgba[i];
    pixels[i + 3] = rgba[i + 3];
  }
  GdiFlush();
  HBITMAP mask = CreateBitmap(width, height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it made an
  // icon.
  DeleteObject(color);
  DeleteObject(mask);
  if (!icon)
    throw RuntimeError("cannot make the tray icon (error " + std::to_string(GetLastError()) + ")");
  return icon;
}

TrayIcon::TrayIcon(shell::TrayOptions setup, Runner runner, std::function<void()> ended)
    : setup_(std::move(setup)), runner_(std::move(runner)), ended_(std::move(ended)) {
  if (!setup_.rgba.empty()) {
    icon_ = make_icon(setup_.width, setup_.height, setup_.rgba);
    own_icon_ = true;
  } else {
    icon_ = LoadIconW(nullptr, IDI_APPLICATION);
  }
  _register_class();
  // A hidden top-level window rather than a message-only one: the menu needs a window
  // that can come to the foreground.
  window_ = CreateWindowExW(WS_EX_TOOLWINDOW, TRAY_CLASS, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window_) {
    if (own_icon_) DestroyIcon(icon_);
    throw RuntimeError("cannot create the tray's window (error " + std::to_string(GetLastError()) +
                       ")");
  }
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(_procedure));
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  _add();
}

TrayIcon::~TrayIcon() {
  // The shell knows the icon by window and number, so it is removed while the window still exists.
  // Clearing the user data then keeps the messages of DestroyWindow away from this half-destroyed
  // object.
  NOTIFYICONDATAW data = _data(0);
  Shell_NotifyIconW(NIM_DELETE, &data);
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
  if (own_icon_) DestroyIcon(icon_);
}

NOTIFYICONDATAW TrayIcon::_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = TRAY_ICON_ID;
  data.uFlags = flags;
  return data;
}

// Again when the taskbar has come back (explorer restarted) and has forgotten us, and until
// the shell first takes it.
void TrayIcon::_add() {
  NOTIFYICONDATAW data = _data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  data.uCallbackMessage = TRAY_MESSAGE;
  data.hIcon = icon_;
  _copy(data.szTip, setup_.tooltip.empty() ? setup_.name : setup_.tooltip);
  shown_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (shown_) {
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    KillTimer(window_, RETRY_TIMER);
  } else {
    // Started with the session (--autostart), we may come before the taskbar does.
    SetTimer(window_, RETRY_TIMER, RETRY_EVERY, nullptr);
  }
}

void TrayIcon::balloon(const std::string& title, const std::string& message) {
  NOTIFYICONDATAW data = _data(NIF_INFO);
  _copy(data.szInfoTitle, title);
  _copy(data.szInfo, message);
  data.dwInfoFlags = NIIF_INFO;
  Shell_NotifyIconW(NIM_MODIFY, &data);
  if (ended_) SetTimer(window_, BALLOON_TIMER, BALLOON_LIFE, nullptr);
}

void TrayIcon::_show_menu(POINT at) {
  if (setup_.items.empty()) return;
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  for (std::size_t i = 0; i < setup_.items.size(); ++i) {
    std::wstring label = to_wide(setup_.items[i].label);
    AppendMenuW(menu, MF_STRING, FIRST_COMMAND + i, label.c_str());
    if (setup_.items[i].is_default) SetMenuDefaultItem(menu, FIRST_COMMAND + i, FALSE);
  }
  // The menu closes when the user clicks elsewhere only if our window is in front.
  SetForegroundWindow(window_);
  UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, window_, nullptr));
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen >= FIRST_COMMAND) _run(chosen - FIRST_COMMAND);
}

void TrayIcon::_run(std::size_t item) {
  if (item < setup_.items.size() && setup_.items[item].action) runner_(setup_.items[item].action);
}

// A double click also sends a select: one activation per double-click interval.
void TrayIcon::_activate() {
  DWORD now = GetTickCount();
  // 0 stands for no activation yet. The unsigned difference stays right when the tick count wraps.
  // With an interval of 500 ms, a select at 1000 runs the item and a double click at 1200 is
  // ignored.
  if (last_activation_ != 0 && now - last_activation_ < GetDoubleClickTime()) return;
  last_activation_ = now;
  for (std::size_t i = 0; i < setup_.items.size(); ++i)
    if (setup_.items[i].is_default) return _run(i);
}

LRESULT TrayIcon::_handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    _add();
    return 0;
  }
  if (message == WM_TIMER && wparam == RETRY_TIMER) {
    if (!shown_) _add();
    return 0;
  }
  if (message == WM_TIMER && wparam == BALLOON_TIMER) {
    KillTimer(window_, BALLOON_TIMER);
    if (ended_) ended_();
    return 0;
  }
  if (message != TRAY_MESSAGE) return DefWindowProcW(window_, message, wparam, lparam);
  switch (LOWORD(lparam)) {
    case WM_CONTEXTMENU: {
      POINT at{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
      _show_menu(at);
      break;
    }
    case NIN_SELECT:
    case NIN_KEYSELECT:
    case WM_LBUTTONDBLCLK:
      _activate();
      break;
    case NIN_BALLOONHIDE:
    case NIN_BALLOONTIMEOUT:
    case NIN_BALLOONUSERCLICK:
      if (ended_) ended_();
      break;
    default:
      break;
  }
  return 0;
}

LRESULT CALLBACK TrayIcon::_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* icon = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!icon) return DefWindowProcW(window, message, wparam, lparam);
  return icon->_handle(message, wparam, lparam);
}

}  // namespace brimlet::desktop::win
