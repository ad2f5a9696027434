/*
 * Turns an inotify queue into a yes or no on whether an earlier read of a folder still holds. The
 * owner calls Arm, reads the folder, then gives Arm's token to Keep; a later Unchanged drains the
 * queue and answers kept_. A relevant event makes Drain call Forget, which moves generation_ on,
 * so a token from before the event no longer matches.
 */
#include "platform/os/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>

namespace obgw {

FolderWatch::~FolderWatch() {
  if (queue_ >= 0) {
    (void)::close(queue_);
  }
}

bool FolderWatch::Unchanged(const std::string& folder) {
  if (watch_ < 0 || folder != folder_) {
    return false;
  }
  Drain();
  return kept_;
}

std::uint64_t FolderWatch::Arm(const std::string& folder, const std::string& fileName) {
  if (queue_ < 0) {
    queue_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (queue_ < 0) {
      return 0;
    }
  }
  if (watch_ < 0 || folder != folder_) {
    if (watch_ >= 0) {
      (void)::inotify_rm_watch(queue_, watch_);
    }
    folder_ = folder;
    watch_ = ::inotify_add_watch(queue_, folder.c_str(),
                                 IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
  }
  fileName_ = fileName;
  // Clears out events from before the read to come; left queued, they would make Keep refuse a
  // good read.
  Drain();
  kept_ = false;
  // Drain may just have dropped the watch, hence the second test.
  return watch_ < 0 ? 0 : ++generation_;
}

bool FolderWatch::Keep(const std::string& folder, std::uint64_t token) {
  if (watch_ < 0 || folder != folder_) {
    return false;
  }
  Drain();
  if (token == 0 || token != generation_) {
    return false;
  }
  kept_ = true;
  return true;
}

void FolderWatch::Drain() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t length = ::read(queue_, buffer, sizeof buffer);
    if (length <= 0) {
      if (length < 0 && errno == EINTR) {
        continue;
      }
      return;  // EAGAIN: nothing (more) queued
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Events of an earlier folder's watch, or of one already gone, say nothing.
      const bool ours = event->wd == watch_;
      const bool gone =
          ours && (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
      if (gone) {
        // The folder went: watched again at the next Arm.
        (void)::inotify_rm_watch(queue_, watch_);
        watch_ = -1;
      }
      // An overflow belongs to no watch, so it counts whatever its descriptor; a length of 0 means
      // the folder itself.
      if ((event->mask & IN_Q_OVERFLOW) != 0 || gone ||
          (ours && (event->len == 0 || fileName_.empty() || fileName_ == event->name))) {
        Forget();
      }
    }
  }
}

void FolderWatch::Forget() {
  kept_ = false;
  ++generation_;
}

}  // namespace obgw
