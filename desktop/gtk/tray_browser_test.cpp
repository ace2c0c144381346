// The tray icon as a panel sees it on the session bus: its name, tooltip and picture, its
// menu, and the actions its items and the icon itself run.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "desktop/gtk/browser_test_support.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tray_host.hpp"

namespace brimlet::desktop::gtk::test {
namespace {

// A 4 x 2 picture with a distinct colour in every pixel, half of them translucent.
shell::TrayOptions tray_setup() {
  shell::TrayOptions setup;
  setup.name = "brimlet";
  setup.tooltip = "Brimlet";
  setup.width = 4;
  setup.height = 2;
  for (int i = 0; i < 8; ++i) {
    setup.rgba.insert(setup.rgba.end(), {static_cast<std::uint8_t>(30 * i), 200,
                                         static_cast<std::uint8_t>(255 - 30 * i),
                                         static_cast<std::uint8_t>(i % 2 ? 255 : 128)});
  }
  return setup;
}

std::vector<std::uint8_t> pixels_of(const std::filesystem::path& png) {
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!picture) return {};
  std::vector<std::uint8_t> out;
  const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  const int channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* data = gdk_pixbuf_get_pixels(picture);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w * channels; ++x)
      out.push_back(data[y * stride + x]);
  }
  g_object_unref(picture);
  return out;
}

TEST(GtkTray, PanelSeesTheIconAndItsMenuRunsTheActions) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TrayHost panel(session().bus_address());
  ASSERT_TRUE(panel.serving());
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));

  std::mutex mutex;
  std::vector<std::string> ran;
  std::atomic<bool> ran_on_loop{false};
  const auto loop_thread = std::this_thread::get_id();
  auto record = [&](std::string what) {
    return [&, what] {
      if (std::this_thread::get_id() == loop_thread) ran_on_loop = true;
      std::lock_guard lock(mutex);
      ran.push_back(what);
    };
  };
  auto setup = tray_setup();
  setup.items = {{"Brimlet 열기", record("open"), true}, {"종료", record("quit"), false}};
  const auto expected_pixels = setup.rgba;
  host->start_tray(setup);

  std::string id, title, icon, status_after_stop;
  std::vector<std::string> labels;
  std::vector<std::uint8_t> pixels;
  std::vector<std::string> ran_after_clicks;
  bool icon_removed = false;
  drive(*host, [&] {
    if (!panel.wait_for_item(10s)) return;
    id = panel.property("Id");
    title = panel.property("Title");
    icon = panel.property("IconName");
    pixels = pixels_of(icon);
    // The indicator registers itself and publishes its menu independently, so the menu
    // may reach the bus a moment after the icon; a panel reads it when it opens it.
    wait_until([&] { return !panel.menu().empty(); }, 10s);
    for (const auto& item : panel.menu())
      labels.push_back(item.label);
    panel.click("종료");
    wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return ran.size() == 1;
        },
        10s);
    panel.activate();
    wait_until(
        [&] {
          std::lock_guard lock(mutex);
          return ran.size() == 2;
        },
        10s);
    {
      std::lock_guard lock(mutex);
      ran_after_clicks = ran;
    }
    host->stop_tray();
    icon_removed = wait_until([&] { return !std::filesystem::exists(icon); }, 10s);
    status_after_stop = panel.property("Status");
  });

  EXPECT_EQ(id, "brimlet");
  EXPECT_EQ(title, "Brimlet");
  EXPECT_EQ(pixels, expected_pixels) << icon;
  EXPECT_TRUE(icon.starts_with(session().runtime_dir().string())) << icon;
  EXPECT_EQ(labels, (std::vector<std::string>{"Brimlet 열기", "종료"}));
  EXPECT_EQ(ran_after_clicks, (std::vector<std::string>{"quit", "open"}));
  EXPECT_FALSE(ran_on_loop) << "menu actions run off the window loop";
  EXPECT_TRUE(icon_removed);
  EXPECT_NE(status_after_stop, "Active");
}

}  // namespace
}  // namespace brimlet::desktop::gtk::test
