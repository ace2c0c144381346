// The first-run preparation's page scripts in the real preparing page, in a WebKitGTK
// window of this process: what the page shows is read back through the bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gtk/gtk_host.hpp"
#include "desktop/shell/app.hpp"
#include "desktop/shell/app_settings.hpp"
#include "desktop/shell/preparing_page.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::desktop {
namespace {

using namespace std::chrono_literals;

// The page's side of the test: "seen" records what the page sends.
class Probe : public shell::Bridge {
 public:
  std::vector<std::string> methods() const override { return {"seen"}; }
  Json call(std::string_view, const Json& args) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(args);
    }
    changed_.notify_all();
    return nullptr;
  }
  // The next thing the page sends; null when nothing comes in time.
  Json next(std::size_t index, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return seen_.size() > index; })) return nullptr;
    return seen_[index];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> seen_;
};

constexpr char REPORT[] =
    "(function(){var e=document.getElementById('log');"
    "brimlet.seen(e.textContent, e.className, getComputedStyle(e).color);})();";
constexpr char BAR_REPORT[] =
    "(function(){var b=document.getElementById('bar'),s=getComputedStyle(b);"
    "brimlet.seen(b.className, b.style.width, s.animationName, s.backgroundColor);})();";

// A progress line of playwright-core's installer when its output is not a terminal.
std::string installer_line(int percent) {
  std::string bar;
  for (int i = 0; i < percent * 80 / 100; ++i)
    bar += "\u25A0";
  bar += std::string(80 - percent * 80 / 100, ' ');
  return "|" + bar + "| " +
         std::string(percent < 10    ? 2
                     : percent < 100 ? 1
                                     : 0,
                     ' ') +
         std::to_string(percent) + "% of 167.3 MiB";
}

TEST(Preparation, ProgressLinesAndTheFailureTextReachThePage) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "no private desktop session";
  }
  testkit::TempDir storage{"brimlet-prep"};
  auto host = gtk::make_host({"Brimlet", shell::user_agent(), storage.path()});
  auto probe = std::make_shared<Probe>();
  shell::WindowOptions look;
  look.title = "Brimlet";
  look.html = std::string(shell::preparing_page::html());
  look.bridge = probe;
  auto window = host->create_window(look);

  // Quotes, a backslash, a closing tag and a line separator must stay text; the line is
  // 17 + 120 + 80 code points long.
  std::string line = "\"'\\</script>\u2028 진행 ";
  const std::size_t lead = 17;  // code points so far
  for (int i = 0; i < 120; ++i)
    line += "가";
  line += std::string(80, 'X');
  std::string shown = "\"'\\</script>\u2028 진행 ";
  for (std::size_t i = lead; i < shell::PROGRESS_SHOWN; ++i)
    shown += "가";

  Json progress, sliding, known, known_bar, failure, failed_bar;
  std::thread driver([&] {
    window->run_script(shell::progress_script(line));
    window->run_script(REPORT);
    progress = probe->next(0, 30s);
    window->run_script(BAR_REPORT);
    sliding = probe->next(1, 30s);
    window->run_script(shell::progress_script(installer_line(40)));
    window->run_script(REPORT);
    known = probe->next(2, 30s);
    window->run_script(BAR_REPORT);
    known_bar = probe->next(3, 30s);
    window->run_script(shell::failure_script());
    window->run_script(REPORT);
    failure = probe->next(4, 30s);
    window->run_script(BAR_REPORT);
    failed_bar = probe->next(5, 30s);
    window->destroy();
    host->quit();
  });
  host->run();
  driver.join();
  EXPECT_EQ(progress, (Json::array({shown, "log", "rgb(139, 127, 121)"})));
  // A line without a share leaves the bar sliding; one with a share stands it there, the
  // drawing of the installer's own bar left out of the text.
  EXPECT_EQ(sliding, (Json::array({"bar", "", "slide", "rgb(245, 162, 0)"})));
  EXPECT_EQ(known, (Json::array({"40% of 167.3 MiB", "log", "rgb(139, 127, 121)"})));
  EXPECT_EQ(known_bar, (Json::array({"bar known", "40%", "none", "rgb(245, 162, 0)"})));
  // A failure stops the bar where it was, in the failure colour.
  EXPECT_EQ(failure, (Json::array({shell::PREPARE_FAILED, "log err", "rgb(192, 57, 43)"})));
  EXPECT_EQ(failed_bar, (Json::array({"bar failed", "40%", "none", "rgb(192, 57, 43)"})));
}

}  // namespace
}  // namespace brimlet::desktop
