// Tells whether a folder (or one file in it) has changed since it was last
// read, without looking at it: an inotify watch hears of every change as it
// is made, so a read of its queue that finds nothing (one system call, no
// path walked) means nothing changed.
#pragma once

#include <cstdint>
#include <string>

namespace obgw {

// Not thread-safe: its owner serialises the calls (and keeps what it read
// under the same lock, so that an answer and its validity go together).
class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;
  ~FolderWatch();

  // True when folder is the folder watched and nothing about it has changed
  // since Keep last said true: no event about the file named to Arm (about
  // any file when none was), about the folder itself (its attributes, its
  // removal or move), and no event lost.
  bool Unchanged(const std::string& folder);
  // Watches folder (again, if it went or another was watched) before the
  // caller reads it; the token to give Keep, or 0 when it cannot be watched
  // (missing, no inotify): nothing read then is kept.
  std::uint64_t Arm(const std::string& folder, const std::string& fileName = {});
  // What was read after Arm gave token holds from now on, unless something
  // changed in between; false then.
  bool Keep(const std::string& folder, std::uint64_t token);

 private:
  // Reads what is queued; a change that matters forgets what was kept.
  void Drain();
  void Forget();

  int queue_ = -1;
  int watch_ = -1;
  std::string folder_;
  std::string fileName_;
  std::uint64_t generation_ = 0;
  bool kept_ = false;
};

}  // namespace obgw
