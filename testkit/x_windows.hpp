#pragma once
// Looks at a test's X display the way a window manager or a person would: finds top-level
// windows by title, tells whether one is on screen, closes one politely (WM_DELETE_WINDOW,
// as the close button of a window manager does) and takes screenshots as PNG files.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace brimlet::testkit {

class XWindows {
 public:
  explicit XWindows(const std::string& display);
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool connected() const { return display_ != nullptr; }
  // The top-level windows with this title (UTF-8) larger than an icon: GTK gives its small
  // helper windows (group leader, tray fallback) the application's title too.
  std::vector<unsigned long> named(const std::string& title);
  // The first of them, if any.
  std::optional<unsigned long> find(const std::string& title);
  // One of them mapped and viewable: on screen, as far as X knows.
  bool viewable(const std::string& title);
  // Sends each of them the close request of a window manager; false when there is none.
  bool close(const std::string& title);
  // The whole screen, or one window by title; false when it cannot be taken.
  bool screenshot(const std::filesystem::path& png, const std::string& title = {});

 private:
  void collect(unsigned long window, const std::string& title, int depth,
               std::vector<unsigned long>& out);
  std::string title_of(unsigned long window);
  Display* display_ = nullptr;
};

}  // namespace brimlet::testkit
