// What the shell makes of the browser installer's output for the preparing page.

#include "desktop/shell/app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brimlet::desktop::shell {
namespace {

// playwright-core's progress line when its output is not a terminal: a drawn bar of 80.
std::string drawn(int percent, const std::string& rest) {
  std::string bar;
  for (int i = 0; i < percent * 80 / 100; ++i)
    bar += "\u25A0";
  return "|" + bar + std::string(80 - percent * 80 / 100, ' ') + "| " + rest;
}

TEST(PreparingProgress, PercentAndTextOfInstallerLines) {
  const struct {
    std::string line;
    std::optional<int> percent;
    std::string text;
  } cases[] = {
      {drawn(10, " 10% of 167.3 MiB"), 10, "10% of 167.3 MiB"},
      {drawn(0, "  0% of 167.3 MiB"), 0, "0% of 167.3 MiB"},
      {drawn(100, "100% of 167.3 MiB"), 100, "100% of 167.3 MiB"},
      // On a terminal it draws its bar differently.
      {"167.3 MiB [====                ] 20% 12.5s", 20,
       "167.3 MiB [====                ] 20% 12.5s"},
      {"Downloading Chromium Headless Shell 140.0.7339.16 (playwright chromium-headless-shell "
       "v1187) from https://cdn.playwright.dev/builds/chromium/1187/a%20b.zip",
       std::nullopt, ""},
      {"12.5% done", 12, ""},
      {"first 30%, then 40%", 40, ""},
      {"50%", 50, ""},
      {"abc10% of it", std::nullopt, ""},
      {"v1.2.3% of it", std::nullopt, ""},
      {"150% of it", std::nullopt, ""},
      {"1000%", std::nullopt, ""},
      {"%", std::nullopt, ""},
      {"", std::nullopt, ""},
      // A bar drawing with nothing after it, or not closed, is the text itself.
      {"|■■■■    |", std::nullopt, ""},
      {"| 40% of it", 40, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(progress_percent(c.line), c.percent);
    EXPECT_EQ(progress_text(c.line), c.text.empty() ? c.line : c.text);
  }
}

}  // namespace
}  // namespace brimlet::desktop::shell
