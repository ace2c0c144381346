#include "desktop/shell/app_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brimlet::desktop::shell {
namespace {

namespace fs = std::filesystem;

TEST(AppSettings, ServerUrlComesFromTheVariableElseFromHowTheProgramRuns) {
  const fs::path built = fs::path(BRIMLET_BUILD_ROOT) / "desktop" / "app" / "brimlet-desktop";
  const fs::path installed = "/opt/brimlet/bin/brimlet-desktop";
  const struct {
    const char* variable;
    fs::path program;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:8123", installed, "http://127.0.0.1:8123"},
      {"https://svc.example///", built, "https://svc.example"},
      {"", built, "http://127.0.0.1:9999"},
      {nullptr, built, "http://127.0.0.1:9999"},
      {nullptr, installed, production_server_url()},
      {nullptr, fs::path(BRIMLET_BUILD_ROOT) / ".." / "elsewhere" / "brimlet-desktop",
       production_server_url()},
      {nullptr, fs::path(), production_server_url()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server_url(c.variable, c.program), c.expected)
        << (c.variable ? c.variable : "(unset)") << " " << c.program;
  }
  EXPECT_FALSE(production_server_url().empty());
  EXPECT_NE(production_server_url().back(), '/');
}

TEST(AppSettings, WebViewsPresentThemselvesAsTheDesktopApplication) {
  EXPECT_TRUE(user_agent().starts_with("Mozilla/5.0 BrimletDesktop/"));
  EXPECT_EQ(webview_storage().filename(), "webview");
  EXPECT_EQ(webview_storage().parent_path().filename(), "Brimlet");
}

}  // namespace
}  // namespace brimlet::desktop::shell
