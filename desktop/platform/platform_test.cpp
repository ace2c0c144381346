#include "desktop/platform/platform.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/error.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/temp_dir.hpp"

namespace brimlet::desktop::platform {
namespace {

using testkit::ScopedEnv;

TEST(Folders, AppDataVariablesWinAndHomeTakesTheirPlace) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv app("APPDATA", std::nullopt), local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(home_dir(), "/home/someone");
    EXPECT_EQ(config_dir(), "/home/someone/Brimlet");
    EXPECT_EQ(local_data_dir(), "/home/someone/Brimlet");
  }
  {
    ScopedEnv app("APPDATA", "/roam"), local("LOCALAPPDATA", "/local");
    EXPECT_EQ(config_dir(), "/roam/Brimlet");
    EXPECT_EQ(local_data_dir(), "/local/Brimlet");
  }
  {
    // An empty variable counts as unset.
    ScopedEnv app("APPDATA", ""), local("LOCALAPPDATA", "");
    EXPECT_EQ(config_dir(), "/home/someone/Brimlet");
    EXPECT_EQ(local_data_dir(), "/home/someone/Brimlet");
  }
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(home_dir().empty());  // from the account database
}

// Linux has no takeover: every launch runs, the same name again included, without waiting.
TEST(SingleInstance, EveryLaunchMayRunAtOnce) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(acquire_single_instance("BrimletDesktopMutex"));
  EXPECT_TRUE(acquire_single_instance("BrimletDesktopMutex"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}

TEST(ComputerName, IsTheHostName) {
  // The zeroed array and a length one short of its size keep the name null-terminated, even when
  // gethostname fills all it was given.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(computer_name(), name);
}

class Protection : public ::testing::Test {
 protected:
  // Declared before xdg_, which takes its path from this member: members are built in declaration
  // order and destroyed in reverse.
  testkit::TempDir data_{"brimlet-platform"};
  ScopedEnv xdg_{"XDG_DATA_HOME", data_.path().string()};
  std::filesystem::path key_file() const { return data_.path() / "brimlet" / "user.key"; }
};

TEST_F(Protection, RoundTripsWithAKeyOnlyTheUserCanRead) {
  const std::string secret = "dk_live_0123456789abcdef";
  std::string sealed = protect(secret);
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  EXPECT_EQ(unprotect(sealed), secret);
  EXPECT_NE(protect(secret), sealed);  // a fresh nonce each time

  struct stat info {};
  ASSERT_EQ(::stat(key_file().c_str(), &info), 0);
  // The mask 0777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // An AES-256 key, stored raw: 256 / 8 = 32 bytes.
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(Protection, OpensNothingItDidNotSeal) {
  EXPECT_EQ(unprotect("anything"), std::nullopt);  // no key yet: nothing is created
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  std::string sealed = protect("secret");
  std::string damaged = sealed;
  // XOR with 1 flips one bit, so the byte is sure to differ.
  damaged[damaged.size() / 2] ^= 1;
  for (const std::string& other : {std::string("dk_plain_key"), std::string(), damaged})
    EXPECT_EQ(unprotect(other), std::nullopt) << other;

  // Another user's key (here: the key replaced) cannot open it.
  std::filesystem::remove(key_file());
  // Called for its side effect: with the key file gone, protect makes a new key, and `sealed`
  // belongs to the old one.
  protect("x");
  EXPECT_EQ(unprotect(sealed), std::nullopt);
}

TEST_F(Protection, RefusesAKeyFileOthersCanRead) {
  protect("secret");
  std::filesystem::permissions(key_file(), std::filesystem::perms::group_read,
                               std::filesystem::perm_options::add);
  try {
    protect("secret");
    ADD_FAILURE() << "a readable key file was used";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_NE(e.message().find("readable only by its owner"), std::string::npos) << e.message();
  }
  std::filesystem::permissions(key_file(), std::filesystem::perms::group_read,
                               std::filesystem::perm_options::remove);
  // With the mode back to owner-only, protect works again. The next change shows that unprotect
  // answers nullopt for a readable key file where protect throws.
  std::string sealed = protect("secret");
  std::filesystem::permissions(key_file(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  EXPECT_EQ(unprotect(sealed), std::nullopt);
}

}  // namespace
}  // namespace brimlet::desktop::platform
