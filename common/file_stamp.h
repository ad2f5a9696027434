// What a stat tells of a file's version: enough to know, without reading
// it, that the file a cache was filled from is still the one a path names.
// A writer that renames a new file into place changes the inode; one that
// writes in place changes the size or the times (ctime as well, which no
// caller can set back).
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

namespace obgw {

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  // False when the path cannot be stat'ed.
  static bool Of(const std::string& path, FileStamp* stamp) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return false;
    }
    stamp->device = st.st_dev;
    stamp->inode = st.st_ino;
    stamp->size = st.st_size;
    stamp->modifiedNs = Nanoseconds(st.st_mtim);
    stamp->changedNs = Nanoseconds(st.st_ctim);
    return true;
  }

  // Whether the last change is at least settleMs old, so that another one
  // would show in the stamp. File times tick with the kernel's coarse clock
  // (and some file systems keep whole seconds), so a second write soon
  // after the first can leave size and times as they were; a file that
  // changed that recently is read again rather than trusted.
  bool Settled(std::uint32_t settleMs = kDefaultSettleMs) const {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t last = modifiedNs > changedNs ? modifiedNs : changedNs;
    return Nanoseconds(now) - last >= static_cast<std::int64_t>(settleMs) * 1'000'000;
  }

  bool operator==(const FileStamp&) const = default;

  static constexpr std::uint32_t kDefaultSettleMs = 2000;

 private:
  static std::int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
};

}  // namespace obgw
