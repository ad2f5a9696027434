/*
 * Exercises a named lock kept as a file below the system root: which path a name maps to, who gets
 * the lock when, and what failure looks like. Acquire takes a time limit and answers 0 once the
 * lock is held, kWaitTimeout when the limit runs out, and some other code when the lock file
 * cannot be used. Holders are tried in one process and across a fork.
 */
#include "platform/os/lock_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  testsupport::TempSystemRoot root_{"lockfile"};
};

TEST_F(LockFileTest, NameMapsToOneFileBelowLocks) {
  EXPECT_EQ(LockFile::PathFor("Global\\obpsdb_mutex"), root_.path() + "/locks/obpsdb_mutex.lock");
  EXPECT_EQ(LockFile::PathFor("Local\\a/b"), root_.path() + "/locks/a_b.lock");
  // A name can never leave the locks folder.
  EXPECT_EQ(LockFile::PathFor("..\\../x"), root_.path() + "/locks/.._.._x.lock");
  // A bare ".." gets an underscore in front: "_.." plus ".lock" gives the three dots.
  EXPECT_EQ(LockFile::PathFor(".."), root_.path() + "/locks/_...lock");
}

TEST_F(LockFileTest, SecondHolderInSameProcessWaitsUntilTimeLimitThenGetsItAfterRelease) {
  LockFile first("Global\\obpsdb_mutex");
  LockFile second("Global\\obpsdb_mutex");
  // A limit of 0 still takes a free lock.
  ASSERT_EQ(first.Acquire(0), 0u);
  EXPECT_TRUE(first.IsHeld());
  EXPECT_EQ(second.Acquire(30), LockFile::kWaitTimeout);
  EXPECT_FALSE(second.IsHeld());
  first.Release();
  EXPECT_EQ(second.Acquire(30), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(LockFile::PathFor("Global\\obpsdb_mutex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Other names are independent locks.
  LockFile other("Global\\other");
  EXPECT_EQ(other.Acquire(0), 0u);
}

TEST_F(LockFileTest, DestructionReleases) {
  {
    LockFile holder("Global\\obpsdb_mutex");
    ASSERT_EQ(holder.Acquire(0), 0u);
  }
  LockFile next("Global\\obpsdb_mutex");
  EXPECT_EQ(next.Acquire(0), 0u);
}

TEST_F(LockFileTest, LockOfAHolderThatDiedIsAcquired) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child reports through the pipe, so the parent goes on only once the lock has really been
    // tried.
    LockFile holder("Global\\obpsdb_mutex");
    const char ok = holder.Acquire(0) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();  // killed while holding the lock, never releases it
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  LockFile waiter("Global\\obpsdb_mutex");
  EXPECT_EQ(waiter.Acquire(20), LockFile::kWaitTimeout);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child has been reaped by now, so it can no longer hold the lock; the same waiter object
  // must succeed after its earlier timeout.
  EXPECT_EQ(waiter.Acquire(5000), 0u);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(LockFileTest, UnusableSystemRootIsAnErrorNotATimeout) {
  ::setenv("OBGW_SYSROOT", (root_.path() + "/file").c_str(), 1);
  // A regular file stands where the root folder should be, so no locks folder can exist below it.
  std::ofstream(root_.path() + "/file") << "not a folder";
  LockFile lock("Global\\obpsdb_mutex");
  const std::uint32_t code = lock.Acquire(0);
  EXPECT_NE(code, 0u);
  EXPECT_NE(code, LockFile::kWaitTimeout);
}

}  // namespace
}  // namespace obgw
