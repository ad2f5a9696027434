#include "net/worker_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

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

  bool Exists() {
    MutexLock lock(mutex_);
    return lock.Lock() && exists_;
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

// Per-thread nice value on Linux; failure changes nothing.
bool ApplyPriority(pid_t threadId, int priority) {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), NiceForPriority(priority)) == 0;
}

}  // namespace

WorkerThread::~WorkerThread() = default;

namespace {
std::atomic<ThreadExitHook> threadExitHook{nullptr};
}  // namespace

void SetThreadExitHook(ThreadExitHook hook) { threadExitHook.store(hook, std::memory_order_release); }

// System threads between bodies. A thread that has finished one waits here a
// short while for the next, so that a busy listener does not pay for a new
// thread (clone, stack, nice value, signal mask) per connection. A parked
// thread holds no object and is in no registry; it is handed only an object
// that wants the nice value it already has, so that no priority is ever
// raised for reuse.
class ThreadPark {
 public:
  static ThreadPark& Instance() {
    // Never destroyed: parked threads may still wait while the process exits.
    static auto* const park = new ThreadPark;
    return *park;
  }

  // Gives the object to a parked thread at that nice value; false when none
  // waits.
  bool HandOver(WorkerThread* thread, int nice) {
    std::shared_ptr<Slot> chosen;
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      // Newest first: its stack is the likeliest to be still warm.
      for (auto slot = idle_.rbegin(); slot != idle_.rend(); ++slot) {
        if ((*slot)->nice == nice) {
          chosen = *slot;
          idle_.erase(std::next(slot).base());
          chosen->work = thread;
          break;
        }
      }
    }
    if (chosen == nullptr) {
      return false;
    }
    // Woken after the mutex is free, so that it does not wake only to wait
    // for it. Our reference keeps the slot, even should the thread have
    // seen its work already and gone.
    chosen->wake.notify_one();
    return true;
  }

  // A new system thread for the object; it will be at the given nice value
  // once the object's priority is applied.
  static bool Spawn(WorkerThread* thread, int nice) {
    auto slot = std::make_unique<std::shared_ptr<Slot>>(std::make_shared<Slot>());
    (*slot)->work = thread;
    (*slot)->nice = nice;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
      return false;
    }
    // A size the system refuses leaves its default, which only costs address space.
    (void)::pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
    // Nobody joins: whoever ends a body waits for the hand-over under the
    // object's state_ instead, and the thread itself lives on between bodies.
    (void)::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t handle{};
    Instance().CountIn();
    const int created = ::pthread_create(&handle, &attributes, &ThreadPark::Entry, slot.get());
    (void)::pthread_attr_destroy(&attributes);
    if (created != 0) {
      Instance().CountOut();
      return false;
    }
    (void)slot.release();  // the thread's own now
    return true;
  }

  // Parked threads leave now (the registry is gone).
  void ReleaseAll() {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (const std::shared_ptr<Slot>& slot : idle_) {
      slot->leave = true;
      slot->wake.notify_one();
    }
    idle_.clear();
  }

  std::int32_t Count() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<std::int32_t>(idle_.size());
  }

  // Waits up to milliseconds until every system thread has left.
  void WaitForAllGone(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    (void)gone_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return live_ == 0; });
  }

 private:
  static constexpr int kNiceUnknown = std::numeric_limits<int>::min();

  struct Slot {
    // Under the park's mutex.
    WorkerThread* work = nullptr;
    bool leave = false;
    std::condition_variable wake;
    // The thread's own.
    int nice = kNiceUnknown;
  };

  ThreadPark() = default;

  static void* Entry(void* raw) {
    const std::shared_ptr<Slot> slot =
        std::move(*std::unique_ptr<std::shared_ptr<Slot>>(static_cast<std::shared_ptr<Slot>*>(raw)));
    const pid_t id = ::gettid();
    bool fresh = true;
    for (WorkerThread* thread = std::exchange(slot->work, nullptr); thread != nullptr;
         thread = Instance().Park(slot)) {
      if (!thread->Main(id, fresh)) {
        slot->nice = kNiceUnknown;
      }
      fresh = false;
    }
    const ThreadExitHook hook = threadExitHook.load(std::memory_order_acquire);
    if (hook != nullptr) {
      hook();
    }
    Instance().CountOut();
    return nullptr;
  }

  void CountIn() {
    const std::lock_guard<std::mutex> guard(mutex_);
    ++live_;
  }

  void CountOut() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      --live_;
    }
    gone_.notify_all();
  }

  // Waits for the next object; null when the thread is to exit.
  WorkerThread* Park(const std::shared_ptr<Slot>& parked) {
    Slot& slot = *parked;
    std::unique_lock<std::mutex> lock(mutex_);
    // Without a registry nothing could be handed over: the thread leaves.
    if (slot.nice == kNiceUnknown || idle_.size() >= static_cast<std::size_t>(kMaxParkedThreads) ||
        !ThreadRegistry::Instance().Exists()) {
      return nullptr;
    }
    idle_.push_back(parked);
    const bool woken = slot.wake.wait_for(lock, std::chrono::milliseconds(kParkedMilliseconds),
                                          [&slot] { return slot.work != nullptr || slot.leave; });
    if (!woken) {
      idle_.erase(std::find(idle_.begin(), idle_.end(), parked));
      return nullptr;
    }
    return std::exchange(slot.work, nullptr);
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Slot>> idle_;  // oldest first
  std::int32_t live_ = 0;                    // system threads made and not yet gone
  std::condition_variable gone_;
};

bool WorkerThread::Start(int priority) {
  priority_ = priority;
  // Priority 0 keeps the starter's nice value, as a new thread inherits it.
  int nice = NiceForPriority(priority);
  if (priority == 0) {
    errno = 0;
    nice = ::getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno != 0) {
      nice = std::numeric_limits<int>::min();  // matches no parked thread
    }
  }
  if (!ThreadPark::Instance().HandOver(this, nice) && !ThreadPark::Spawn(this, nice)) {
    return false;
  }
  started_ = true;
  return true;
}

bool WorkerThread::Main(pid_t id, bool fresh) {
  // Not under state_, which StartThread may still hold as it hands the
  // object over: the object is registered before that, and priority_ came
  // with it through the park's mutex (or the thread's creation). Waiting for
  // the lock here cost every connection a wake-up on a contended lock.
  threadId_.store(id, std::memory_order_release);
  const int priority = priority_;
  bool niceKnown = true;
  if (fresh && priority != 0) {
    niceKnown = ApplyPriority(id, priority);
  }
  try {
    Body();
  } catch (...) {
    // An escaping exception ends only this body.
  }
  return !Finish() && niceKnown;
}

bool WorkerThread::Finish() {
  std::unique_lock<std::mutex> lock(state_);
  const bool raised = priorityRaised_;
  if (!abandoned_ && !keepAfterBody_ && ThreadRegistry::Instance().Remove(this)) {
    // Still registered: nobody else is ending it, so it ends itself.
    lock.unlock();
    delete this;
    return raised;
  }
  finished_ = true;
  if (abandoned_) {
    lock.unlock();
    delete this;
    return raised;
  }
  // Whoever removed it (or will) destroys it once it sees finished_; from
  // here on this thread does not touch the object, bar releasing state_.
  ended_.notify_all();
  return raised;
}

bool WorkerThread::WaitForEnd(int timeoutMs) {
  std::unique_lock<std::mutex> lock(state_);
  if (!finished_ && threadId_.load(std::memory_order_acquire) == ::gettid()) {
    // A thread ending itself cannot wait for itself.
    abandoned_ = true;
    return false;
  }
  const auto done = [this] { return finished_; };
  if (timeoutMs < 0) {
    ended_.wait(lock, done);
  } else if (!ended_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done)) {
    // POSIX cannot end a thread safely from outside. It is unregistered now
    // and destroys itself when its body returns.
    abandoned_ = true;
    return false;
  }
  return true;
}

void WorkerThread::RaisePriority(int priority) {
  const std::lock_guard<std::mutex> guard(state_);
  // Only while the thread surely runs this body, so that a reused id, or a
  // thread already parked for another object, is never touched.
  const pid_t id = threadId_.load(std::memory_order_acquire);
  if (started_ && !finished_ && id != 0) {
    if (ApplyPriority(id, priority)) {
      priorityRaised_ = true;  // not parked for reuse afterwards
    }
  }
}

bool CreateThreadRegistry() { return ThreadRegistry::Instance().Create(); }

void DestroyThreadRegistry() {
  if (ThreadRegistry::Instance().Close()) {
    ThreadPark::Instance().ReleaseAll();
    KillAllThreads();
    // Threads still tearing down their state when the process ends look
    // like leaks to a checker, and may still run code that is being unloaded.
    ThreadPark::Instance().WaitForAllGone(kThreadExitWaitMilliseconds);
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

std::int32_t ParkedThreadCount() { return ThreadPark::Instance().Count(); }

}  // namespace obgw
