/*
 * Checks which copy of the page is chosen and what happens when a copy is unusable. The first two
 * tests build throw-away folders and pass them to load_from(), so order and rejection are tested
 * apart from where the program lives. The last one runs load() with the real folders.
 */
#include "desktop/shell/monitor_page.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::shell::monitor_page {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(MonitorPage, FirstFolderWhoseCopyReadsAsUtf8) {
  const testkit::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const fs::path broken = dir.path() / "broken";
  const fs::path folder_named = dir.path() / "folder";
  const fs::path good = dir.path() / "good";
  const fs::path later = dir.path() / "later";
  write(broken / FILE_NAME, "<p>\xC0\xAF</p>");  // an overlong "/": not UTF-8
  // A directory bearing the page's name exists but is not a regular file, so it has to be skipped.
  fs::create_directories(folder_named / FILE_NAME);
  write(good / FILE_NAME, "<p>수집 현황</p>");
  write(later / FILE_NAME, "<p>later</p>");

  // Three unusable folders come before the good one, and the swapped order below shows that
  // position alone decides between two readable copies.
  EXPECT_EQ(load_from({missing, broken, folder_named, good, later}), "<p>수집 현황</p>");
  EXPECT_EQ(load_from({later, good}), "<p>later</p>");
  EXPECT_EQ(load_from({missing, broken, folder_named}), MISSING);
  EXPECT_EQ(load_from({}), MISSING);
}

TEST(MonitorPage, AnOversizedFileIsPassedOver) {
  const testkit::TempDir dir;
  // One byte over the limit is the smallest size refused.
  write(dir.path() / "big" / FILE_NAME, std::string(MAX_BYTES + 1, 'a'));
  write(dir.path() / "small" / FILE_NAME, "<p>ok</p>");
  EXPECT_EQ(load_from({dir.path() / "big", dir.path() / "small"}), "<p>ok</p>");
}

// This program runs from the build tree, so the page comes from the source tree.
TEST(MonitorPage, ProgramInTheBuildTreeReadsTheSourceCopy) {
  const std::string page = read(fs::path(BRIMLET_SOURCE_DIR) / "desktop" / "shell" / FILE_NAME);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(load(), page);
  ASSERT_FALSE(folders().empty());
  // The source folder is last, so a copy beside the program would win.
  EXPECT_EQ(folders().back(), fs::path(BRIMLET_SOURCE_DIR) / "desktop" / "shell");
}

}  // namespace
}  // namespace brimlet::desktop::shell::monitor_page
