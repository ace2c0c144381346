// Toasts as the session's notification daemon receives them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "desktop/gtk/browser_test_support.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/toast_watcher.hpp"

namespace brimlet::desktop::gtk::test {
namespace {

TEST(GtkToasts, ReachTheDaemonWithTheAppNameTitleAndMessage) {
  REQUIRE_DESKTOP_SESSION();
  testkit::ToastWatcher daemon(session().bus_address());
  ASSERT_TRUE(daemon.serving());
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"Brimlet", "창을 닫아도 트레이에서 계속 수집해요. 종료는 트레이 아이콘 → 종료."},
      {"Brimlet 수집 완료", "'<b>뉴스 & 공지</b>' 새 글 3건 (전체 10건 확인)"},
  };
  for (const auto& [title, message] : sent)
    host->notify(title, message);
  const auto toasts = daemon.wait_for(sent.size(), 10s);
  ASSERT_EQ(toasts.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(toasts[i].app_name, "Brimlet");
    EXPECT_EQ(toasts[i].summary, sent[i].first);
    EXPECT_EQ(toasts[i].body, sent[i].second) << "a daemon without markup gets the text as is";
  }
}

// Without any daemon on the bus a toast is lost quietly, and the caller does not wait.
TEST(GtkToasts, WithoutADaemonNothingFailsOrWaits) {
  REQUIRE_DESKTOP_SESSION();
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i)
    host->notify("Brimlet", "아무도 듣지 않아요");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A daemon that takes toasts and never answers holds up the sending thread, not the
// callers; the toasts still go out one after another as it allows.
TEST(GtkToasts, AHungDaemonDoesNotHoldUpTheCaller) {
  REQUIRE_DESKTOP_SESSION();
  testkit::ToastWatcher daemon(session().bus_address(), false);
  ASSERT_TRUE(daemon.serving());
  testkit::TempDir storage;
  auto host = make_host(options(storage.path()));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i)
    host->notify("Brimlet", "응답 없는 데몬 " + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Only this host's toasts count: an earlier test's host may still be sending its last.
  const auto ours = [&] {
    std::vector<std::string> bodies;
    for (const auto& toast : daemon.toasts()) {
      if (toast.body.starts_with("응답 없는 데몬")) bodies.push_back(toast.body);
    }
    return bodies;
  };
  wait_until([&] { return !ours().empty(); }, 10s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ours(), std::vector<std::string>{"응답 없는 데몬 0"}) << "one toast at a time";
}

}  // namespace
}  // namespace brimlet::desktop::gtk::test
