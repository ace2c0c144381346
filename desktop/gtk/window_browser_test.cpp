// Windows of the host as X and a person see them: shown, hidden, closed by the window
// manager's close request, operated from other threads, and on screen as drawn.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "desktop/gtk/browser_test_support.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/x_windows.hpp"

namespace brimlet::desktop::gtk::test {
namespace {

shell::WindowOptions page(std::string title, std::string html, bool hidden = false) {
  shell::WindowOptions setup;
  setup.title = std::move(title);
  setup.html = std::move(html);
  setup.width = 320;
  setup.height = 240;
  setup.hidden = hidden;
  return setup;
}

// Operations made on another thread before the loop runs wait for it, in order: the page
// loads, then shows, then gets its script.
TEST(GtkWindow, OperationsBeforeTheLoopAreKeptInOrder) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  testkit::XWindows x(session().display());
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  auto setup = page("before run", "<p>first</p>", true);
  setup.bridge = bridge;
  auto window = host->create_window(setup);
  std::thread early([&] {
    window->show();
    // Each report is a bridge call on a thread of its own, so the reports may arrive in
    // either order: the second script tells whether the first had run before it.
    window->run_script(
        "window.firstRan = true; brimlet.report({step: 1, text: document.body.textContent})");
    window->run_script("brimlet.report({step: 2, after_first: window.firstRan === true})");
  });
  early.join();
  bool shown = false;
  drive(*host, [&] {
    bridge->reports(2);
    shown = wait_until([&] { return x.viewable("before run"); }, 10s);
  });
  EXPECT_TRUE(shown);
  auto reports = bridge->reports(2, 0s);
  ASSERT_EQ(reports.size(), 2u);
  if (reports[0]["step"] == 2) std::swap(reports[0], reports[1]);
  EXPECT_EQ(reports[0], Json::parse(R"({"step": 1, "text": "first"})"));
  EXPECT_EQ(reports[1], Json::parse(R"({"step": 2, "after_first": true})"));
}

TEST(GtkWindow, HideAndShowAreSeenByX) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  testkit::XWindows x(session().display());
  auto host = make_host(options(storage.path()));
  auto shown = host->create_window(page("shown window", "<p>a</p>"));
  auto hidden = host->create_window(page("hidden window", "<p>b</p>", true));
  std::vector<bool> seen;
  drive(*host, [&] {
    seen.push_back(wait_until([&] { return x.viewable("shown window"); }, 10s));
    seen.push_back(!x.viewable("hidden window"));
    shown->hide();
    hidden->show();
    seen.push_back(wait_until([&] { return !x.viewable("shown window"); }, 10s));
    seen.push_back(wait_until([&] { return x.viewable("hidden window"); }, 10s));
    shown->restore();
    seen.push_back(wait_until([&] { return x.viewable("shown window"); }, 10s));
  });
  EXPECT_EQ(seen, std::vector<bool>(5, true));
  EXPECT_TRUE(shown->alive());
}

// The close request of the window manager asks the handler: refused once, the window
// stays; allowed, it goes, the closed handler runs once and the loop ends with the last
// window.
TEST(GtkWindow, ClosingAsksTheHandler) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  testkit::XWindows x(session().display());
  auto host = make_host(options(storage.path()));
  auto window = host->create_window(page("closing", "<p>close me</p>"));
  std::atomic<int> asked{0};
  std::atomic<int> closed{0};
  std::atomic<bool> allow{false};
  window->on_closing([&] {
    ++asked;
    return allow.load();
  });
  window->on_closed([&] { ++closed; });
  bool stayed = false;
  std::thread person([&] {
    if (!wait_until([&] { return x.viewable("closing"); }, 10s)) return;
    x.close("closing");
    wait_until([&] { return asked == 1; }, 10s);
    std::this_thread::sleep_for(300ms);
    stayed = x.viewable("closing") && window->alive();
    allow = true;
    x.close("closing");
  });
  // Ends by itself when the window has gone; the watchdog only guards a hang.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    wait_until([&] { return ended.load(); }, 30s);
    host->quit();
  });
  host->run();
  ended = true;
  person.join();
  watchdog.join();
  EXPECT_TRUE(stayed);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(window->alive());
  EXPECT_FALSE(x.find("closing").has_value());
}

// destroy() closes without asking.
TEST(GtkWindow, DestroyDoesNotAsk) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  testkit::XWindows x(session().display());
  auto host = make_host(options(storage.path()));
  auto window = host->create_window(page("destroyed", "<p>x</p>"));
  auto other = host->create_window(page("stays", "<p>y</p>"));
  std::atomic<int> asked{0};
  std::atomic<int> closed{0};
  window->on_closing([&] {
    ++asked;
    return false;
  });
  window->on_closed([&] { ++closed; });
  bool gone = false;
  drive(*host, [&] {
    wait_until([&] { return x.viewable("destroyed"); }, 10s);
    window->destroy();
    gone = wait_until([&] { return !x.find("destroyed").has_value(); }, 10s);
  });
  EXPECT_TRUE(gone);
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(window->alive());
  EXPECT_TRUE(other->alive());
  EXPECT_TRUE(other->maximize()) << "a resizable window can be maximised";
}

// A page given as text sits at the app's own address, which serves nothing: neither its
// relative references nor local files load.
TEST(GtkWindow, HtmlTextPageReachesNoFiles) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  auto setup = page("no files", R"(<script>
const attempt = (url) => fetch(url).then((r) => r.text()).then(() => 'loaded', () => 'refused');
Promise.all(['monitor.html', '/etc/hostname', 'file:///etc/hostname'].map(attempt))
  .then((results) => brimlet.report({href: location.href, results}));
</script>)");
  setup.bridge = bridge;
  host->create_window(setup);
  drive(*host, [&] { bridge->reports(1); });
  const auto reports = bridge->reports(1, 0s);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["href"], "brimlet-app://local/");
  EXPECT_EQ(reports[0]["results"], Json::parse(R"(["refused", "refused", "refused"])"));
}

// What is on screen is the page: a screenshot of the window shows its colour.
TEST(GtkWindow, ScreenshotShowsThePage) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  testkit::TempDir shots;
  testkit::XWindows x(session().display());
  auto host = make_host(options(storage.path()));
  auto bridge = std::make_shared<TestBridge>();
  auto setup = page("drawn", R"(<style>html,body{margin:0;height:100%;background:#12c046}</style>
<script>requestAnimationFrame(() => requestAnimationFrame(() => brimlet.report('drawn')));</script>)");
  setup.bridge = bridge;
  host->create_window(setup);
  const auto file = shots.path() / "drawn.png";
  bool taken = false;
  drive(*host, [&] {
    bridge->reports(1);
    wait_until([&] { return x.viewable("drawn"); }, 10s);
    std::this_thread::sleep_for(500ms);
    taken = x.screenshot(file, "drawn");
  });
  ASSERT_TRUE(taken);
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(picture), 320);
  EXPECT_EQ(gdk_pixbuf_get_height(picture), 240);
  const guchar* middle = gdk_pixbuf_get_pixels(picture) + 120 * gdk_pixbuf_get_rowstride(picture) +
                         160 * gdk_pixbuf_get_n_channels(picture);
  EXPECT_EQ((std::vector<int>{middle[0], middle[1], middle[2]}),
            (std::vector<int>{0x12, 0xc0, 0x46}));
  g_object_unref(picture);
}

}  // namespace
}  // namespace brimlet::desktop::gtk::test
