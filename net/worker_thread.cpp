#include "net/worker_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "common/mutex.h"

namespace obgw {

// The list of running thread objects. Lock order: a thread's state_ may be
// held while taking the registry mutex, never the other way round; the
// registry mutex is never held while waiting for a thread.
class ThreadRegistry {
 public:
  // The storage lives for the whole process (never destroyed), so that a
  // thread that was given up on can still look at it while the process
  // exits; "no registry" is the exists_ flag.
  static ThreadRegistry& Instance() {
    static auto* const registry = new ThreadRegistry;
    return *registry;
  }

  bool Create() {
    MutexLock lock(mutex_);
    if (!lock.Lock()) {
      return false;
    }
    exists_ = true;
    return true;
  }

  // Marks the registry gone; answers whether it existed.
  bool Close() {
    MutexLock lock(mutex_);
    if (!lock.Lock()) {
      return false;
    }
    return std::exchange(exists_, false);
  }

  bool Add(WorkerThread* thread) {
    MutexLock lock(mutex_);
    if (!lock.Lock() || !exists_) {
      return false;
    }
    thread->next_ = head_;
    head_ = thread;
    return true;
  }

  // True when the thread was in the list: the caller now owns it.
  bool Remove(WorkerThread* thread) {
    MutexLock lock(mutex_);
    if (!lock.Lock()) {
      return false;
    }
    for (WorkerThread** link = &head_; *link != nullptr; link = &(*link)->next_) {
      if (*link == thread) {
        *link = thread->next_;
        thread->next_ = nullptr;
        return true;
      }
    }
    return false;
  }

  // Removes and answers the newest thread, or null.
  WorkerThread* TakeFirst() {
    MutexLock lock(mutex_);
    if (!lock.Lock() || head_ == nullptr) {
      return nullptr;
    }
    WorkerThread* first = head_;
    head_ = first->next_;
    first->next_ = nullptr;
    return first;
  }

  std::int32_t Count() {
    MutexLock lock(mutex_);
    if (!lock.Lock()) {
      return 0;
    }
    std::int32_t count = 0;
    for (const WorkerThread* thread = head_; thread != nullptr; thread = thread->next_) {
      ++count;
    }
    return count;
  }

  // Ends a thread that the caller has removed from the list.
  static bool End(WorkerThread* thread, bool planned) {
    {
      const std::lock_guard<std::mutex> guard(thread->state_);
      if (!thread->started_) {
        return false;  // its StartThread failed and leaves it to the caller
      }
    }
    thread->stopRequested_.store(true, std::memory_order_release);
    thread->RequestStop();
    thread->RaisePriority(planned ? THREAD_PRIORITY_TIME_CRITICAL : THREAD_PRIORITY_HIGHEST);
    if (!thread->WaitForEnd(planned ? -1 : kKillWaitMilliseconds)) {
      return false;  // it destroys itself when it ends
    }
    delete thread;
    return true;
  }

 private:
  ThreadRegistry() = default;

  Mutex mutex_;
  bool exists_ = false;
  WorkerThread* head_ = nullptr;
};

namespace {

// Windows-style priority to a nice value. Lowering works for everyone;
// raising needs CAP_SYS_NICE and is skipped quietly without it.
int NiceForPriority(int priority) {
  if (priority <= THREAD_PRIORITY_IDLE) {
    return 19;
  }
  if (priority >= THREAD_PRIORITY_TIME_CRITICAL) {
    return -20;
  }
  switch (priority) {
    case THREAD_PRIORITY_LOWEST:
      return 10;
    case THREAD_PRIORITY_BELOW_NORMAL:
      return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL:
      return -5;
    case THREAD_PRIORITY_HIGHEST:
      return -10;
    default:
      return priority < 0 ? 10 : priority > 0 ? -10 : 0;
  }
}

void ApplyPriority(pid_t threadId, int priority) {
  // Per-thread nice value on Linux; failure changes nothing.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), NiceForPriority(priority));
}

}  // namespace

WorkerThread::~WorkerThread() {
  // Only reached for a thread that ended or never started; never let a
  // joinable handle end the process.
  if (joinable_) {
    (void)::pthread_detach(handle_);
  }
}

bool WorkerThread::Start(int priority) {
  priority_ = priority;
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) {
    return false;
  }
  // A size the system refuses leaves its default, which only costs address space.
  (void)::pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
  const int created = ::pthread_create(&handle_, &attributes, &WorkerThread::Entry, this);
  (void)::pthread_attr_destroy(&attributes);
  if (created != 0) {
    return false;
  }
  joinable_ = true;
  started_ = true;
  return true;
}

void* WorkerThread::Entry(void* self) {
  static_cast<WorkerThread*>(self)->Main();
  return nullptr;
}

void WorkerThread::Main() {
  const pid_t id = ::gettid();
  int priority = 0;
  {
    // Waits for StartThread to finish registering this object.
    const std::lock_guard<std::mutex> guard(state_);
    threadId_.store(id, std::memory_order_release);
    priority = priority_;
  }
  if (priority != 0) {
    ApplyPriority(id, priority);
  }
  try {
    Body();
  } catch (...) {
    // An escaping exception ends only this body.
  }
  Finish();
}

void WorkerThread::Finish() {
  std::unique_lock<std::mutex> lock(state_);
  if (!abandoned_ && !keepAfterBody_ && ThreadRegistry::Instance().Remove(this)) {
    // Still registered: nobody else is ending it, so it ends itself.
    Detach();
    lock.unlock();
    delete this;
    return;
  }
  finished_ = true;
  if (abandoned_) {
    lock.unlock();
    delete this;
    return;
  }
  // Whoever removed it (or will) joins and destroys it.
  ended_.notify_all();
}

bool WorkerThread::WaitForEnd(int timeoutMs) {
  std::unique_lock<std::mutex> lock(state_);
  if (joinable_ && ::pthread_equal(handle_, ::pthread_self()) != 0) {
    // A thread ending itself cannot wait for itself.
    abandoned_ = true;
    Detach();
    return false;
  }
  const auto done = [this] { return finished_; };
  if (timeoutMs < 0) {
    ended_.wait(lock, done);
  } else if (!ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
    // POSIX cannot end a thread safely from outside. It is unregistered now
    // and destroys itself when its body returns.
    abandoned_ = true;
    Detach();
    return false;
  }
  const pthread_t handle = handle_;
  const bool joinable = std::exchange(joinable_, false);
  lock.unlock();
  if (joinable) {
    (void)::pthread_join(handle, nullptr);  // it has only to return from Main
  }
  return true;
}

void WorkerThread::Detach() {
  if (std::exchange(joinable_, false)) {
    (void)::pthread_detach(handle_);
  }
}

void WorkerThread::RaisePriority(int priority) {
  const std::lock_guard<std::mutex> guard(state_);
  // Only while the thread surely runs, so that a reused id is never touched.
  const pid_t id = threadId_.load(std::memory_order_acquire);
  if (started_ && !finished_ && id != 0) {
    ApplyPriority(id, priority);
  }
}

bool CreateThreadRegistry() { return ThreadRegistry::Instance().Create(); }

void DestroyThreadRegistry() {
  if (ThreadRegistry::Instance().Close()) {
    KillAllThreads();
  }
}

bool StartThread(WorkerThread* thread, int priority) {
  if (thread == nullptr) {
    return false;
  }
  ThreadRegistry& registry = ThreadRegistry::Instance();
  std::unique_lock<std::mutex> lock(thread->state_);
  if (!registry.Add(thread)) {
    return false;
  }
  if (thread->Start(priority)) {
    return true;
  }
  // A concurrent KillAllThreads may have taken it already; it will find it
  // not started and leave it alone.
  registry.Remove(thread);
  return false;
}

void StopThread(WorkerThread* thread) {
  if (thread != nullptr && ThreadRegistry::Instance().Remove(thread)) {
    ThreadRegistry::End(thread, true);
  }
}

bool KillThread(WorkerThread* thread) {
  if (thread == nullptr || !ThreadRegistry::Instance().Remove(thread)) {
    return false;
  }
  return ThreadRegistry::End(thread, false);
}

void KillAllThreads() {
  while (WorkerThread* thread = ThreadRegistry::Instance().TakeFirst()) {
    ThreadRegistry::End(thread, false);
  }
}

std::int32_t ThreadCount() { return ThreadRegistry::Instance().Count(); }

}  // namespace obgw
