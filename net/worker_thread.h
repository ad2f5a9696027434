// Every thread the gateway starts is a WorkerThread owned by the process-wide
// thread registry while it runs. Whoever removes a thread object from the
// registry destroys it: its own thread when the body ends by itself, or
// StopThread/KillThread. docs/threads.md has the whole contract.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace obgw {

// Thread priorities as the callers name them; mapped to nice values.
inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// How long KillThread waits before it gives up on a thread.
inline constexpr int kKillWaitMilliseconds = 1000;

// The stack of every worker thread. A connection thread's deepest path (a TLS
// handshake, a login reading the registration database, a relayed request)
// touches well under 64 KiB; the default 8 MiB reservation per thread would
// make a thousand mostly idle connections cost 8 GB of address space, and
// with transparent huge pages possibly 2 MiB of memory each. The sanitizers
// need several times more: their frames carry red zones and their runtime
// calls run on the same stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kWorkerStackBytes = std::size_t{4} << 20;
#else
inline constexpr std::size_t kWorkerStackBytes = std::size_t{256} << 10;
#endif

class ThreadRegistry;

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  virtual ~WorkerThread();

  // Asks Body to end soon. Called on the stopping thread by StopThread and
  // KillThread before they wait, so it must not block. A body blocked in a
  // socket call is woken by SocketStream::Interrupt on that socket.
  virtual void RequestStop() = 0;
  // The thread's work. An exception that leaves it ends only this body.
  virtual void Body() = 0;

  // True once StopThread or KillThread has begun to end this thread.
  bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // The kernel's thread id, 0 before the thread runs.
  pid_t ThreadId() const { return threadId_.load(std::memory_order_acquire); }

 protected:
  // For an object whose creator keeps a pointer to it and ends it with
  // StopThread (the listener): when Body returns by itself the object stays
  // registered, so that pointer stays valid, and is destroyed by the
  // StopThread, KillThread or KillAllThreads that removes it. Call before
  // StartThread.
  void KeepAfterBody() { keepAfterBody_ = true; }

 private:
  friend class ThreadRegistry;
  friend bool StartThread(WorkerThread* thread, int priority);

  friend class ThreadPark;

  // Gives the object a system thread, a parked one when one with the same
  // nice value waits; the caller holds state_.
  bool Start(int priority);
  // Runs the body on the system thread `id`; fresh says whether that thread
  // was made for this object (else it is a parked one, already at the nice
  // value). False when the thread's nice value may no longer be the one it
  // was given, so that it must not be parked for reuse.
  bool Main(pid_t id, bool fresh);
  // The body has ended: destroy the object or hand it to whoever ends it.
  // Answers whether a stopper raised the thread's priority. Afterwards the
  // object may be gone.
  bool Finish();
  // Waits for the body to end, at most timeoutMs (negative: no limit). True
  // when it ended and its system thread no longer touches the object;
  // otherwise it is left to destroy itself when it ends.
  bool WaitForEnd(int timeoutMs);
  void RaisePriority(int priority);

  WorkerThread* next_ = nullptr;  // the registry's list, under its mutex
  int priority_ = 0;
  bool priorityRaised_ = false;  // under state_
  std::atomic<pid_t> threadId_{0};
  std::atomic<bool> stopRequested_{false};
  bool keepAfterBody_ = false;

  // Hand-over between the thread and whoever ends it.
  std::mutex state_;
  std::condition_variable ended_;
  bool started_ = false;
  bool finished_ = false;   // Body has returned; the thread is about to exit
  bool abandoned_ = false;  // removed and given up on: it destroys itself
};

// The process-wide registry. Creating an existing one succeeds and keeps it.
bool CreateThreadRegistry();
// Kills every registered thread; later StartThread calls fail.
void DestroyThreadRegistry();

// Registers the thread (front of the list) and starts it; a non-zero priority
// is applied to the new thread. False when there is no registry or no thread
// could be created: the object is then not registered and stays the caller's.
bool StartThread(WorkerThread* thread, int priority);
// Planned end: RequestStop, then wait without a time limit, then destroy.
// Nothing happens for a thread that is not registered (it ended by itself).
void StopThread(WorkerThread* thread);
// Forced end: RequestStop, then wait at most kKillWaitMilliseconds. A thread
// that has not ended by then is left, unregistered, to destroy itself when it
// ends. True when this call ended and destroyed the thread.
bool KillThread(WorkerThread* thread);
void KillAllThreads();
// Registered threads.
std::int32_t ThreadCount();
// System threads that finished a body and wait for the next one (at most
// kMaxParkedThreads, each for at most kParkedMilliseconds, only while the
// registry exists). They are not registered and hold no object.
inline constexpr std::int32_t kMaxParkedThreads = 64;
inline constexpr int kParkedMilliseconds = 2000;
std::int32_t ParkedThreadCount();

// Runs on every system thread of the registry as it leaves, after its last
// body: a library lets go of its per-thread state there, rather than in
// destructors that run after the thread has said it is gone.
using ThreadExitHook = void (*)();
void SetThreadExitHook(ThreadExitHook hook);
// How long DestroyThreadRegistry waits for the system threads it sent away
// (parked ones, and those whose body ended) to be gone: the process may end
// right after it.
inline constexpr int kThreadExitWaitMilliseconds = 500;

}  // namespace obgw
