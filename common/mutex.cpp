/*
 * Tracks ownership in held_, so repeated Lock or Unlock calls on one holder do nothing.
 */
#include "common/mutex.h"

namespace obgw {

bool MutexLock::Lock() {
  if (!held_) {
    mutex_.handle_.lock();
    held_ = true;
  }
  return true;
}

void MutexLock::Unlock() {
  if (held_) {
    held_ = false;
    mutex_.handle_.unlock();
  }
}

}  // namespace obgw
