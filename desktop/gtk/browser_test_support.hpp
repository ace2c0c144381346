#pragma once
// What the window host's tests share: the private desktop session of the test program, a
// bridge whose methods do real work the pages can check, and running a host's loop on the
// test's thread while the test's steps run on another.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/gtk/gtk_host.hpp"
#include "testkit/desktop_session.hpp"

namespace brimlet::desktop::gtk::test {

using namespace std::chrono_literals;

// One session for the whole program: GTK reads the display and the bus once.
inline testkit::DesktopSession& session() {
  static testkit::DesktopSession s;
  return s;
}

#define REQUIRE_DESKTOP_SESSION() \
  if (!::brimlet::desktop::gtk::test::session().ready()) GTEST_SKIP() << "no Xvfb or dbus-daemon"

inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Pages report what they saw through `report`; `add`, `echo` and `fail` answer from their
// arguments; `hold` blocks until `release()` (or until `hold_until` calls are held at once
// when that is set), so tests can see calls running side by side.
class TestBridge : public shell::Bridge {
 public:
  std::vector<std::string> methods() const override {
    return {"add", "echo", "fail", "hold", "report"};
  }

  Json call(std::string_view method, const Json& args) override {
    if (method == "add") return args.at(0).get<std::int64_t>() + args.at(1).get<std::int64_t>();
    if (method == "echo") return args.at(0);
    if (method == "fail") fail(args.at(0).get<std::string>(), args.at(1).get<std::string>());
    if (method == "hold") return hold();
    std::lock_guard lock(mutex_);
    reports_.push_back(args.empty() ? Json() : args.at(0));
    changed_.notify_all();
    return nullptr;
  }

  // The reports so far, once at least `count` arrived or the time is up.
  std::vector<Json> reports(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
    return reports_;
  }

  void hold_until(int calls) {
    std::lock_guard lock(mutex_);
    hold_until_ = calls;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int most_held() {
    std::lock_guard lock(mutex_);
    return most_held_;
  }
  int held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  [[noreturn]] static void fail(const std::string& kind, const std::string& message) {
    if (kind == "ValueError") throw ValueError(message);
    if (kind == "RuntimeError") throw RuntimeError(message);
    throw std::out_of_range(message);
  }

  Json hold() {
    std::unique_lock lock(mutex_);
    ++held_;
    most_held_ = std::max(most_held_, held_);
    changed_.notify_all();
    const bool together = changed_.wait_for(
        lock, 30s, [&] { return released_ || (hold_until_ > 0 && most_held_ >= hold_until_); });
    --held_;
    return together;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> reports_;
  int held_ = 0;
  int most_held_ = 0;
  int hold_until_ = 0;
  bool released_ = false;
};

// Runs the host's loop here (the main thread) while `steps` runs on another thread; the
// loop ends when the steps are done, or earlier when the last window goes.
inline void drive(shell::WindowHost& host, const std::function<void()>& steps) {
  std::thread driver([&] {
    try {
      steps();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "steps failed: " << e.what();
    }
    host.quit();
  });
  host.run();
  driver.join();
}

inline shell::HostOptions options(const std::filesystem::path& storage,
                                  std::string user_agent = "Mozilla/5.0 BrimletDesktop/0.0.1") {
  return {.app_name = "Brimlet", .user_agent = std::move(user_agent), .storage_dir = storage};
}

}  // namespace brimlet::desktop::gtk::test
