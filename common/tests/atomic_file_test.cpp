/*
 * Exercises the file replacement, creation, rename and write-all helpers against real files and a
 * real pipe. Each fixture test works in its own temporary directory, made in SetUp and deleted
 * with its contents in TearDown. The tests check two things after a call: what the target holds,
 * through Read, and which names remain in the directory, through Names, so a forgotten temporary
 * shows up as an extra name. Errors are compared as errno values returned by the helpers, with 0
 * for success.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace obgw {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array, copied to
    // dir_ only afterwards.
    char pattern[] = "/tmp/obgw-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A set, because directory iteration has no defined order.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, ReplacesWithExactModeAndLeavesNoTemporary) {
  const std::string path = dir_ + "/hive.reg";
  // With this umask a plain open with mode 0644 would yield 0600, so the mode check below fails
  // unless the mode is set explicitly.
  const mode_t old = ::umask(077);
  struct stat written {};
  ASSERT_EQ(ReplaceFileAtomically(path, "first\n", 0644, &written), 0);
  ::umask(old);
  EXPECT_EQ(Read(path), "first\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // not narrowed by the umask
  // The stat handed back describes the very file now at path: the same inode, not that of an
  // earlier file.
  EXPECT_EQ(st.st_ino, written.st_ino);
  // The fallback mode is for a file that does not exist; an existing one reports its own mode.
  EXPECT_EQ(ExistingFileMode(path, 0600), 0644u);
  EXPECT_EQ(ExistingFileMode(dir_ + "/none", 0600), 0600u);

  // Empty contents are a valid replacement and must truncate the old text, not be skipped.
  ASSERT_EQ(ReplaceFileAtomically(path, "", 0600), 0);
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(Names(), std::set<std::string>{"hive.reg"});

  EXPECT_EQ(ReplaceFileAtomically(dir_ + "/missing/x", "y", 0600), ENOENT);
}

TEST_F(AtomicFileTest, CreateRefusesAnExistingName) {
  const std::string path = dir_ + "/unit.json";
  ASSERT_EQ(CreateFileAtomically(path, "one", 0644), 0);
  EXPECT_EQ(CreateFileAtomically(path, "two", 0644), EEXIST);
  EXPECT_EQ(Read(path), "one");
  EXPECT_EQ(Names(), std::set<std::string>{"unit.json"});
}

TEST_F(AtomicFileTest, TemporaryNames) {
  struct Case {
    const char* name;
    bool temporary;
  };
  // What follows "db.dat" must be ".tmp" alone, or ".tmp." and at least one more character. So
  // "db.dat.tmp." fails for its empty ending, and "xdb.dat.tmp.1" because the base name must match
  // from the start.
  for (const Case c :
       {Case{"db.dat.tmp", true}, Case{"db.dat.tmp.Ab12Cd", true}, Case{"db.dat.tmp.17.3", true},
        Case{"db.dat", false}, Case{"db.dat.bak", false}, Case{"db.dat.tmp.", false},
        Case{"db.dat.tmpx", false}, Case{"xdb.dat.tmp.1", false}, Case{"db.dat.XXtmp.1", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTemporaryNameOf(c.name, "db.dat"), c.temporary);
  }
}

TEST_F(AtomicFileTest, NextWriterRemovesLeftoversButNotALiveWritersFile) {
  const std::string path = dir_ + "/db.dat";
  for (const char* leftover : {"/db.dat.tmp.AAAAAA", "/db.dat.tmp", "/db.dat.tmp.99.1"}) {
    std::ofstream(dir_ + leftover) << "half";
  }
  // These two look similar but are no temporaries of db.dat, so the sweep must leave them.
  std::ofstream(dir_ + "/db.dat.bak") << "keep";
  std::ofstream(dir_ + "/other.tmp.1") << "keep";
  // A writer that is still at work holds an flock on its temporary.
  const std::string live = dir_ + "/db.dat.tmp.LIVE01";
  std::ofstream(live) << "being written";
  // flock belongs to the open file description, so this lock also conflicts with a descriptor the
  // helper opens itself, even within one process.
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_EQ(ReplaceFileAtomically(path, "new", 0600), 0);
  EXPECT_EQ(Names(), (std::set<std::string>{"db.dat", "db.dat.bak", "other.tmp.1", "db.dat.tmp.LIVE01"}));
  ::close(held);
  // Closing the descriptor dropped the lock, so LIVE01 now counts as a leftover and is the one
  // file removed.
  EXPECT_EQ(RemoveStaleTemporaries(path), 1);
  EXPECT_EQ(Names(), (std::set<std::string>{"db.dat", "db.dat.bak", "other.tmp.1"}));
}

// Writers killed at random moments leave the old or the new contents whole,
// and the next write leaves no temporary behind.
TEST_F(AtomicFileTest, KilledWritersLeaveOldOrNewWhole) {
  const std::string path = dir_ + "/db.dat";
  // Different letters and lengths make a mixture of both, or a cut-off copy, recognisable; the
  // size goes into the failure message.
  const std::string a(20000, 'a');
  const std::string b(30000, 'b');
  ASSERT_EQ(ReplaceFileAtomically(path, a, 0600), 0);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child loops until it is killed and leaves through _exit on an error, so it never returns
    // into the test framework's code.
    if (child == 0) {
      for (int i = 0;; ++i) {
        if (ReplaceFileAtomically(path, i % 2 == 0 ? b : a, 0600) != 0) {
          ::_exit(1);
        }
      }
    }
    ::usleep(static_cast<useconds_t>(200 + 300 * (round % 7)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit with status 1 means a write failed before the signal came, which would make the
    // round prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own in round " << round;
    const std::string now = Read(path);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
  // Killed writers may have left temporaries, whose locks ended with their processes, so this
  // write can clear them.
  ASSERT_EQ(ReplaceFileAtomically(path, "done", 0600), 0);
  EXPECT_EQ(Names(), std::set<std::string>{"db.dat"});
}

TEST_F(AtomicFileTest, RenameIntoPlaceReplacesTheTarget) {
  const std::string path = dir_ + "/film";
  const std::string part = dir_ + "/film.part1";
  std::ofstream(path) << "old";
  std::ofstream(part) << "new";
  ASSERT_EQ(RenameIntoPlace(part, path), 0);
  EXPECT_EQ(Read(path), "new");
  EXPECT_EQ(Names(), (std::set<std::string>{"film"}));
  // The first rename consumed the source, so a second finds nothing to move.
  EXPECT_EQ(RenameIntoPlace(part, path), ENOENT);
}

TEST(WriteAllTest, DeliversEveryByteOrTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // More than a pipe holds, read in small pieces on the other side.
  const std::string sent(1 << 20, 'x');
  std::string received;
  // The writer blocks once the pipe is full, so the draining has to run on another thread or
  // WriteAll would never return.
  std::thread reader([&] {
    char chunk[1000];
    ssize_t n = 0;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  EXPECT_EQ(WriteAll(fds[1], sent.data(), sent.size()), 0);
  EXPECT_EQ(WriteAll(fds[0], "x", 1), EBADF);  // the read end
  ::close(fds[1]);
  // The reader's loop ends when read returns 0, which needs the write end closed first; joining
  // before that would hang. The join also makes it correct to look at received.
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received, sent);
}

}  // namespace
}  // namespace obgw
