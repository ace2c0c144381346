/*
 * Checks that the version literal, the value the build read and the version tool's output agree.
 */
#include "desktop/engine/version.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace brimlet::desktop::engine::version {
namespace {

TEST(Version, IsThreeIntegersAndTheBuildReadsTheSame) {
  EXPECT_EQ(VERSION, "1.2.3");
  EXPECT_EQ(VERSION, BRIMLET_DESKTOP_VERSION_FROM_BUILD);
  EXPECT_EQ(product_token(), "BrimletDesktop/1.2.3");
}

TEST(Version, ProgramPrintsTheVersionAndALineEnd) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(BRIMLET_DESKTOP_VERSION_TOOL, "r"), &pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  char buffer[64];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
    out.append(buffer, n);
  }
  // release() takes the pipe out of the unique_ptr, so pclose runs once and its exit status, 0 on
  // success, can be checked here.
  EXPECT_EQ(pclose(pipe.release()), 0);
  EXPECT_EQ(out, std::string(VERSION) + "\n");
}

}  // namespace
}  // namespace brimlet::desktop::engine::version
