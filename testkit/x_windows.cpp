/*
 * Queries and controls windows over one Xlib connection, which the constructor opens and the
 * destructor closes. A title search walks the window tree from the root and gathers matching ids;
 * finding, checking visibility, closing and capturing by title are built on that search. Ids are
 * looked up afresh on each call and not kept, since a window can vanish between two requests. A
 * capture goes from the server's image through an RGB buffer to a PNG file.
 */
#include "testkit/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <vector>

namespace brimlet::testkit {

namespace {

// Position and width of a channel in a pixel, from its mask.
int shift_of(unsigned long mask) {
  // Counts the zero bits below the mask: 0xff00 gives 8. A zero mask gives 0; without the test for
  // it the loop would not end.
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

bool save_png(XImage* image, const std::filesystem::path& png) {
  const int w = image->width;
  const int h = image->height;
  std::vector<guchar> rgb(static_cast<std::size_t>(w) * h * 3);
  const int rs = shift_of(image->red_mask), gs = shift_of(image->green_mask),
            bs = shift_of(image->blue_mask);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      // Rows are packed without padding, matching the row stride of w * 3 below: with w = 100,
      // pixel (2, 1) starts at byte 306.
      guchar* out = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      out[0] = static_cast<guchar>((p & image->red_mask) >> rs);
      out[1] = static_cast<guchar>((p & image->green_mask) >> gs);
      out[2] = static_cast<guchar>((p & image->blue_mask) >> bs);
    }
  }
  // The pixbuf borrows the buffer, as no destroy function is passed, so rgb must outlive it.
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, w, h,
                                                w * 3, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(picture, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved;
}

}  // namespace

XWindows::XWindows(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  // Windows of other processes come and go while we look; such errors mean "gone".
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XWindows::~XWindows() {
  if (display_) XCloseDisplay(display_);
}

std::string XWindows::title_of(unsigned long window) {
  const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is in 32-bit units, so at most 4096 bytes are read. A property of another type
  // yields no text and leads to the fallback.
  if (XGetWindowProperty(display_, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  // Falls back to the older WM_NAME property. A window with neither yields an empty title.
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

void XWindows::collect(unsigned long window, const std::string& title, int depth,
                       std::vector<unsigned long>& out) {
  XWindowAttributes attributes{};
  // Both sides must exceed 32, so a 32x32 window is skipped. A match does not end the descent, and
  // parents are listed before their children.
  if (title_of(window) == title && XGetWindowAttributes(display_, window, &attributes) &&
      attributes.width > 32 && attributes.height > 32) {
    out.push_back(window);
  }
  if (depth == 0) return;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
  for (unsigned int i = 0; i < count; ++i)
    collect(children[i], title, depth - 1, out);
  if (children) XFree(children);
}

std::vector<unsigned long> XWindows::named(const std::string& title) {
  std::vector<unsigned long> found;
  if (!display_) return found;
  // Waits until the server has handled all earlier requests.
  XSync(display_, False);
  // Top-level windows are children of the root, or grandchildren under a window manager.
  collect(DefaultRootWindow(display_), title, 2, found);
  return found;
}

std::optional<unsigned long> XWindows::find(const std::string& title) {
  const auto windows = named(title);
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

bool XWindows::viewable(const std::string& title) {
  for (const auto window : named(title)) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable) {
      return true;
    }
  }
  return false;
}

bool XWindows::close(const std::string& title) {
  const auto windows = named(title);
  for (const auto window : windows) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window.
    XSendEvent(display_, window, False, NoEventMask, &event);
  }
  XFlush(display_);
  // True means that windows were found, not that they have closed.
  return !windows.empty();
}

bool XWindows::screenshot(const std::filesystem::path& png, const std::string& title) {
  if (!display_) return false;
  unsigned long window = DefaultRootWindow(display_);
  if (!title.empty()) {
    const auto found = find(title);
    if (!found) return false;
    window = *found;
  }
  XWindowAttributes attributes{};
  // XGetImage fails on a window that is not viewable.
  if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) {
    return false;
  }
  XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  const bool saved = save_png(image, png);
  XDestroyImage(image);
  return saved;
}

}  // namespace brimlet::testkit
