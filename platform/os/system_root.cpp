/*
 * Works out paths below the system root and gives root-owned entries there back to the folder's
 * owner. The root is read from the environment at each call, so a changed OBGW_SYSROOT counts from
 * the next call on. SystemPath builds on SystemRoot, and HandBackToSystemRootOwner opens the same
 * folder, reads its owner and lets HandBackBelow recurse from that descriptor.
 */
#include "platform/os/system_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace obgw {

std::string SystemRoot() {
  const char* root = std::getenv("OBGW_SYSROOT");
  if (root == nullptr || *root == '\0') {
    return "/var/lib/obgw";
  }
  std::string text(root);
  // "/data//" becomes "/data"; the size test keeps "/" itself from becoming empty.
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

std::string SystemPath(const std::string& relative, bool create, unsigned mode) {
  std::string path = SystemRoot() + "/" + relative;
  if (!create) {
    return path;
  }
  // Starts at 1 so that the leading slash gives no empty part: "/a/b" makes "/a", then "/a/b". The
  // mode applies to new folders only, and a failure leaves the earlier ones in place.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
        return {};
      }
    }
  }
  return path;
}

namespace {

// Walks one folder by descriptors, so that a name swapped for a symbolic
// link during the walk cannot lead it out of the system root.
int HandBackBelow(int folder, uid_t uid, gid_t gid, int depth) {
  if (depth > 16) {
    return 0;
  }
  // closedir closes the descriptor it was given, so the stream gets a duplicate; folder is still
  // needed below and stays the caller's to close.
  const int listing = ::dup(folder);
  if (listing < 0) {
    return -1;
  }
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return -1;
  }
  int changed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Ownership belongs to the inode, so changing a file with a second link would also change it
    // under its other name.
    if (st.st_uid == 0 && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)) &&
        ::fchownat(folder, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) == 0) {
      ++changed;
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) {
        const int below = HandBackBelow(child, uid, gid, depth + 1);
        // A subfolder that failed answers -1, which must not lower the count.
        changed += below > 0 ? below : 0;
        ::close(child);
      }
    }
  }
  ::closedir(dir);
  return changed;
}

}  // namespace

int HandBackToSystemRootOwner() {
  if (::geteuid() != 0) {
    return 0;
  }
  const int root = ::open(SystemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) {
    return errno == ENOENT ? 0 : -1;
  }
  struct stat st {};
  int changed = 0;
  if (::fstat(root, &st) != 0) {
    changed = -1;
  } else if (st.st_uid != 0) {
    changed = HandBackBelow(root, st.st_uid, st.st_gid, 0);
  }
  ::close(root);
  return changed;
}

}  // namespace obgw
