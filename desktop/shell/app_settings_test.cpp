#include "desktop/shell/app_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/scoped_env.hpp"

namespace brimlet::desktop::shell {
namespace {

namespace fs = std::filesystem;

TEST(AppSettings, ServerUrlComesFromTheVariableElseFromHowTheProgramRuns) {
  const fs::path built = fs::path(BRIMLET_BUILD_ROOT) / "desktop" / "app" / "brimlet-desktop";
  const fs::path installed = "/opt/brimlet/bin/brimlet-desktop";
  const struct {
    std::optional<std::string> variable;
    fs::path program;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:8123", installed, "http://127.0.0.1:8123"},
      {"https://svc.example///", built, "https://svc.example"},
      {std::nullopt, built, "http://127.0.0.1:9999"},
      {std::nullopt, installed, production_server_url()},
      {std::nullopt, fs::path(BRIMLET_BUILD_ROOT) / ".." / "elsewhere" / "brimlet-desktop",
       production_server_url()},
      {std::nullopt, fs::path(), production_server_url()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_url(c.variable, c.program), c.expected)
        << c.variable.value_or("(unset)") << " " << c.program;
  }
  EXPECT_FALSE(production_server_url().empty());
  EXPECT_NE(production_server_url().back(), '/');
}

TEST(AppSettings, AnEmptyServerVariableCountsAsUnset) {
  // This test program runs from the build tree: the development service is the fallback.
  const struct {
    std::optional<std::string> variable;
    std::string expected;
  } cases[] = {
      {"https://svc.example/", "https://svc.example"},
      {"", DEVELOPMENT_SERVER_URL},
      {std::nullopt, DEVELOPMENT_SERVER_URL},
  };
  for (const auto& c : cases) {
    const testkit::ScopedEnv variable(SERVER_URL_VARIABLE, c.variable);
    EXPECT_EQ(server_url(), c.expected) << c.variable.value_or("(unset)");
  }
}

TEST(AppSettings, WebViewsPresentThemselvesAsTheDesktopApplication) {
  EXPECT_TRUE(user_agent().starts_with("Mozilla/5.0 BrimletDesktop/"));
  EXPECT_EQ(webview_storage().filename(), "webview");
  EXPECT_EQ(webview_storage().parent_path().filename(), "Brimlet");
}

}  // namespace
}  // namespace brimlet::desktop::shell
