/*
 * Writes contents to a locked temporary file, then moves it to its final name by rename or by
 * link. Both whole-file functions first clear leftovers, then let Temporary create, lock, fill and
 * sync its file, then place it, sync the folder and compare the result with the input. The lock
 * ties writers together: clean-up deletes only what it can lock, and a writer starts again if its
 * file vanished before it held the lock. Temporary's destructor removes any temporary name not
 * marked as placed.
 */
#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace obgw {

namespace {

// Failures are told from success by a nonzero result, so an errno of 0 after a failed call becomes
// EIO.
int LastError() { return errno != 0 ? errno : EIO; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close may carry for written data.
  int Close() {
    const int fd = fd_;
    // Cleared before the close, so that the destructor cannot close the same number again, by then
    // perhaps another thread's file.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : LastError();
  }

 private:
  int fd_;
};

// The folder of path and the file's own name.
void SplitPath(const std::string& path, std::string* directory, std::string* name) {
  const std::string_view whole = path;
  const auto slash = whole.rfind('/');
  // "/etc/app/x" gives "/etc/app" and "x"; "/x" keeps its slash and gives "/"; a bare "x" gives
  // ".", so the folder can be opened in each case.
  const std::string_view folder =
      slash == std::string_view::npos ? std::string_view(".") : whole.substr(0, slash == 0 ? 1 : slash);
  const std::string_view file = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
  directory->assign(folder.data(), folder.size());
  name->assign(file.data(), file.size());
}

std::string FolderOf(const std::string& path) {
  std::string directory;
  std::string name;
  SplitPath(path, &directory, &name);
  return directory;
}

// Inode numbers are unique only within one file system, hence the device as well.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int SyncDirectory(const std::string& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    return LastError();
  }
  // Some file systems cannot sync a folder; the rename is then as durable as
  // they make it.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) {
    return LastError();
  }
  return 0;
}

// Whether path now holds exactly content.
int ReadBack(const std::string& path, std::string_view content) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return LastError();
  }
  std::string read;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return LastError();
    }
    if (n == 0) {
      break;
    }
    read.append(chunk, static_cast<std::size_t>(n));
    // One byte too many already proves a difference, so a much larger file is not read to its end.
    if (read.size() > content.size()) {
      break;
    }
  }
  return read == content ? 0 : EIO;
}

// A written, synced temporary file beside `path`, locked by its descriptor
// until the object goes.
class Temporary {
 public:
  Temporary(const std::string& path, std::string_view content, mode_t mode) {
    for (int attempt = 0; attempt < 8 && !fd_; ++attempt) {
      std::string name = path + ".tmp.XXXXXX";
      auto fd = std::make_unique<Descriptor>(::mkostemp(name.data(), O_CLOEXEC));
      if (fd->get() < 0) {
        error_ = LastError();
        return;
      }
      // Another writer's clean-up may have taken the file between its
      // creation and the lock; then the name is gone and we start again.
      struct stat byFd {};
      struct stat byName {};
      // Waits while a clean-up holds the lock; that clean-up may unlink the name meanwhile, which
      // the comparison below detects.
      while (::flock(fd->get(), LOCK_EX) != 0 && errno == EINTR) {
      }
      if (::fstat(fd->get(), &byFd) == 0 && ::lstat(name.c_str(), &byName) == 0 && SameFile(byFd, byName)) {
        // Set only once the lock and the name are both confirmed. Otherwise the local descriptor
        // closes at the end of the pass, and after eight such passes the result is EAGAIN.
        fd_ = std::move(fd);
        name_ = std::move(name);
      }
    }
    if (!fd_) {
      error_ = EAGAIN;
      return;
    }
    error_ = WriteAll(fd_->get(), content.data(), content.size());
    // mkostemp creates the file for its owner only; fchmod, unlike a creation mode, ignores the
    // umask. It comes before the fsync so that the sync covers the mode too.
    if (error_ == 0 && ::fchmod(fd_->get(), mode) != 0) {
      error_ = LastError();
    }
    if (error_ == 0 && ::fsync(fd_->get()) != 0) {
      error_ = LastError();
    }
    if (error_ == 0 && ::fstat(fd_->get(), &status_) != 0) {
      error_ = LastError();
    }
  }
  ~Temporary() {
    // Runs before fd_ is destroyed, so the lock is still held during the unlink unless Close was
    // called.
    if (!name_.empty() && !placed_) {
      ::unlink(name_.c_str());
    }
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  int error() const { return error_; }
  const std::string& name() const { return name_; }
  const struct stat& status() const { return status_; }
  // The file now has its final name; nothing to remove.
  void Placed() { placed_ = true; }
  int Close() { return fd_ ? fd_->Close() : 0; }

 private:
  std::unique_ptr<Descriptor> fd_;
  std::string name_;
  struct stat status_ {};
  int error_ = 0;
  bool placed_ = false;
};

}  // namespace

int WriteAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as an error, since retrying it could loop forever. After a short
    // write of 6 bytes out of 10, the next call starts at offset 6 with 4 left.
    if (n <= 0) {
      return n < 0 ? LastError() : EIO;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Both names must be on one file system, as rename cannot cross. If the rename fails, the
// temporary file stays for the caller to deal with.
int RenameIntoPlace(const std::string& temporary, const std::string& path) {
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return LastError();
  }
  return SyncDirectory(FolderOf(path));
}

bool IsTemporaryNameOf(std::string_view name, std::string_view target) {
  if (name.size() < target.size() + 4 || name.substr(0, target.size()) != target) {
    return false;
  }
  const std::string_view rest = name.substr(target.size());
  // For the target "hive", "hive.tmp" and "hive.tmp.a" match, but "hive.tmp." and "hive.tmpx" do
  // not.
  return rest == ".tmp" || (rest.size() > 5 && rest.substr(0, 5) == ".tmp.");
}

int RemoveStaleTemporaries(const std::string& path) {
  std::string directory;
  std::string target;
  SplitPath(path, &directory, &target);
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    // An unreadable folder counts as nothing removed; the write that follows reports its own
    // error.
    return 0;
  }
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryNameOf(entry->d_name, target)) {
      continue;
    }
    const std::string name = directory + "/" + entry->d_name;
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO with a matching name from
    // blocking the open.
    Descriptor fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      continue;  // a live writer holds it
    }
    // Still the file we locked: a writer that has just finished renamed it
    // away, and the name may not be ours to remove any more.
    struct stat byFd {};
    struct stat byName {};
    if (::fstat(fd.get(), &byFd) == 0 && S_ISREG(byFd.st_mode) && ::lstat(name.c_str(), &byName) == 0 &&
        SameFile(byFd, byName) && ::unlink(name.c_str()) == 0) {
      ++removed;
    }
  }
  ::closedir(dir);
  return removed;
}

mode_t ExistingFileMode(const std::string& path, mode_t fallback) {
  struct stat st {};
  // Keeps the set-id and sticky bits along with the permissions: 0100644 becomes 0644. Any failure
  // of stat gives the fallback, not just a missing file.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
}

int ReplaceFileAtomically(const std::string& path, std::string_view content, mode_t mode,
                          struct stat* written) {
  RemoveStaleTemporaries(path);
  Temporary temporary(path, content, mode);
  if (temporary.error() != 0) {
    return temporary.error();
  }
  if (::rename(temporary.name().c_str(), path.c_str()) != 0) {
    return LastError();
  }
  temporary.Placed();
  // Closing drops the lock, so it must follow the rename; earlier, another writer's clean-up could
  // take the file. From here on, an error no longer means that the old contents are still in
  // place.
  if (const int error = temporary.Close(); error != 0) {
    return error;
  }
  if (const int error = SyncDirectory(FolderOf(path)); error != 0) {
    return error;
  }
  if (written != nullptr) {
    *written = temporary.status();
  }
  return ReadBack(path, content);
}

int CreateFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  RemoveStaleTemporaries(path);
  Temporary temporary(path, content, mode);
  if (temporary.error() != 0) {
    return temporary.error();
  }
  // link() fails when the name exists, where rename() would replace it.
  if (::link(temporary.name().c_str(), path.c_str()) != 0) {
    // EEXIST arrives here, and the destructor removes the temporary. After a successful link it
    // does the same, since Placed is not called: the contents live on under the final name.
    return LastError();
  }
  if (const int error = SyncDirectory(FolderOf(path)); error != 0) {
    return error;
  }
  return ReadBack(path, content);
}

}  // namespace obgw
