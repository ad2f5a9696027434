#include "platform/policy/access_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace obgw {
namespace {

class AccessPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/obgw-access-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(AccessPolicyTest, AllowedWhileUnsetAndFollowsTheSetting) {
  RegistryAccessPolicy policy(dir_);
  EXPECT_TRUE(IsRemoteAccessAllowed(policy));

  std::string error;
  struct Step {
    int action;  // 0 off, 1 on, 2 clear
    bool allowed;
    bool present;
  };
  for (const Step step :
       {Step{0, false, true}, Step{1, true, true}, Step{0, false, true}, Step{2, true, false}}) {
    SCOPED_TRACE(step.action);
    ASSERT_TRUE(step.action == 2 ? ClearRemoteAccess(error, dir_)
                                 : SetRemoteAccess(step.action == 1, error, dir_))
        << error;
    EXPECT_EQ(IsRemoteAccessAllowed(policy), step.allowed);
    bool present = false;
    bool allowed = false;
    ASSERT_TRUE(ReadRemoteAccess(present, allowed, error, dir_)) << error;
    EXPECT_EQ(present, step.present);
    EXPECT_EQ(allowed, step.allowed);
  }
}

TEST_F(AccessPolicyTest, HandWrittenValuesAndUnreadableHive) {
  const std::string hive = dir_ + "/HKEY_LOCAL_MACHINE.reg";
  auto write = [&](const std::string& line) {
    std::ofstream out(hive, std::ios::trunc);
    out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" << kRemoteAccessKey << "]\n"
        << line << "\n";
  };
  RegistryAccessPolicy policy(dir_);
  write("\"remoteaccess\"=dword:00000000");  // names are case-insensitive
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
  write("\"RemoteAccess\"=\"0\"");
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
  write("\"RemoteAccess\"=\"1\"");
  EXPECT_TRUE(IsRemoteAccessAllowed(policy));
  write("\"RemoteAccess\"=hex:01");  // not a form we understand: refused
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
  std::ofstream(hive, std::ios::trunc) << "not a registry file\n";
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
}

TEST_F(AccessPolicyTest, AnAnswerKeptBetweenConnectionsFollowsEveryChangeOfTheFolder) {
  // The answer is kept while the hive's folder is unchanged; every way the
  // setting can change must be seen by the very next question.
  namespace fs = std::filesystem;
  const std::string other = dir_ + "/other";
  const std::string folder = dir_ + "/registry";
  RegistryAccessPolicy policy(folder);
  RegistryAccessPolicy otherPolicy(other);
  std::string error;
  // No folder yet: allowed, and asked again once the folder is made.
  EXPECT_TRUE(IsRemoteAccessAllowed(policy));
  fs::create_directory(folder);
  ASSERT_TRUE(SetRemoteAccess(false, error, folder)) << error;
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));  // kept
  // Another folder asked in between: each answers for its own.
  fs::create_directory(other);
  EXPECT_TRUE(IsRemoteAccessAllowed(otherPolicy));
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
  ASSERT_TRUE(SetRemoteAccess(true, error, folder)) << error;
  EXPECT_TRUE(IsRemoteAccessAllowed(policy));
  // The hive made unreadable: refused (unless we may read anything).
  const fs::path hive = folder + "/HKEY_LOCAL_MACHINE.reg";
  fs::permissions(hive, fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_FALSE(IsRemoteAccessAllowed(policy));
  }
  fs::permissions(hive, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(IsRemoteAccessAllowed(policy));
  // The folder removed, then made again with the other answer.
  fs::remove_all(folder);
  EXPECT_TRUE(IsRemoteAccessAllowed(policy));
  fs::create_directory(folder);
  ASSERT_TRUE(SetRemoteAccess(false, error, folder)) << error;
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
  // The folder moved away and another put in its place.
  fs::rename(folder, dir_ + "/moved");
  fs::rename(other, folder);
  EXPECT_TRUE(IsRemoteAccessAllowed(policy));
  ASSERT_TRUE(SetRemoteAccess(false, error, folder)) << error;
  EXPECT_FALSE(IsRemoteAccessAllowed(policy));
}

// A library whose query fails: the answer is no and the handle is closed.
class FailingQuery : public AccessPolicyLibrary {
 public:
  int OpenPolicy(std::uint32_t flags, std::uint32_t, std::uint32_t, AccessPolicyHandle& handle) override {
    openFlags = flags;
    handle = 7;
    return 0;
  }
  int QueryPolicy(AccessPolicyHandle, std::uint32_t, std::uint32_t, const AccessPolicyRecord*& record,
                  std::uint32_t, std::int32_t) override {
    record = nullptr;
    return kAccessPolicyUnreadable;
  }
  int ClosePolicy(AccessPolicyHandle handle, std::uint32_t) override {
    closed = handle;
    return 0;
  }
  std::uint32_t openFlags = 0;
  AccessPolicyHandle closed = 0;
};

TEST(AccessPolicyCalls, FailedQueryRefusesAndClosesTheHandle) {
  FailingQuery library;
  EXPECT_FALSE(IsRemoteAccessAllowed(library));
  EXPECT_EQ(library.openFlags, kAccessPolicyOpenFlags);
  EXPECT_EQ(library.closed, 7U);
}

}  // namespace
}  // namespace obgw
