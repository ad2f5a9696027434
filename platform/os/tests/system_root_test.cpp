#include "platform/os/system_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// What root wrote under a system root that belongs to the service's user goes to that user; nothing reached
// through a symbolic link or a second hard link changes hands.
TEST(SystemRoot, HandsBackWhatRootWroteAndNothingElse) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: it changes owners";
  }
  const testsupport::TempSystemRoot sysroot("sysroot", "root");
  const std::string& root = sysroot.path();
  const std::string outside = sysroot.folder() + "/outside";
  const uid_t user = 65534;
  const gid_t group = 65534;
  ASSERT_EQ(::mkdir(root.c_str(), 0750), 0);
  ASSERT_EQ(::chown(root.c_str(), user, group), 0);
  std::filesystem::create_directories(root + "/registry/deep");
  std::ofstream(root + "/registry/HKEY_LOCAL_MACHINE.reg") << "x";
  std::ofstream(root + "/registry/deep/file") << "x";
  std::ofstream(outside) << "secret";
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::link(outside.c_str(), (root + "/hardlink").c_str()), 0);

  EXPECT_EQ(HandBackToSystemRootOwner(), 4);  // registry, deep, and the two files
  for (const char* path :
       {"/registry", "/registry/HKEY_LOCAL_MACHINE.reg", "/registry/deep", "/registry/deep/file"}) {
    EXPECT_EQ(OwnerOf(root + path), user) << path;
  }
  EXPECT_EQ(OwnerOf(outside), 0U);
  EXPECT_EQ(OwnerOf(root + "/link"), 0U);

  // A system root of root's own is left as it is.
  ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
  std::ofstream(root + "/new") << "x";
  EXPECT_EQ(HandBackToSystemRootOwner(), 0);
  EXPECT_EQ(OwnerOf(root + "/new"), 0U);
}

}  // namespace
}  // namespace obgw
