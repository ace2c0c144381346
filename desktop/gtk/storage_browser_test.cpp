// What the web views send and keep: the user agent, and cookies that outlive the host
// when the next one uses the same storage folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "desktop/gtk/browser_test_support.hpp"
#include "testkit/fixture_server.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::gtk::test {
namespace {

constexpr const char* USER_AGENT = "Mozilla/5.0 BrimletDesktop/9.8.7";

// Loads `path` in a window of a fresh host on `storage` and waits for the page's
// follow-up request to `/done`, which the page makes once it has loaded.
void visit(testkit::FixtureServer& site, const std::filesystem::path& storage,
           const std::string& path) {
  auto host = make_host(options(storage, USER_AGENT));
  shell::WindowOptions setup;
  setup.title = "storage";
  setup.url = site.url(path);
  host->create_window(setup);
  const auto before = site.requests_to("/done").size();
  drive(*host, [&] { wait_until([&] { return site.requests_to("/done").size() > before; }, 30s); });
}

TEST(GtkStorage, UserAgentAndCookiesLastFromOneHostToTheNext) {
  REQUIRE_DESKTOP_SESSION();
  testkit::FixtureServer site;
  const auto page = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<script>addEventListener('load', () => fetch('/done'));</script>",
                    "text/html");
  };
  site.get("/login", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=s3cr3t-token; Max-Age=86400; Path=/; HttpOnly");
    page(req, res);
  });
  site.get("/console", page);
  site.get("/done", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "text/plain");
  });
  site.start();
  testkit::TempDir storage;
  testkit::TempDir other_storage;

  visit(site, storage.path(), "/login");
  visit(site, storage.path(), "/console");
  visit(site, other_storage.path(), "/console");

  const auto consoles = site.requests_to("/console");
  ASSERT_EQ(consoles.size(), 2u);
  EXPECT_NE(consoles[0].header("Cookie").find("session=s3cr3t-token"), std::string::npos)
      << "the same storage keeps the cookie";
  EXPECT_EQ(consoles[1].header("Cookie").find("session="), std::string::npos)
      << "another storage folder starts empty";
  for (const auto& request : site.requests()) {
    EXPECT_EQ(request.header("User-Agent"), USER_AGENT) << request.path;
  }
  EXPECT_TRUE(std::filesystem::exists(storage.path() / "cookies.sqlite"));
  const auto mode = std::filesystem::status(storage.path()).permissions();
  EXPECT_EQ(mode & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace brimlet::desktop::gtk::test
