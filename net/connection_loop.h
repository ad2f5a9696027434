// Connections without a thread while they wait. A connection that waits for
// its client's first bytes, or for its next request, is parked in one epoll
// set with the end of its wait. The free threads of a bounded pool wait in
// that set themselves: the one that sees bytes come (or the client go, or
// the connection interrupted) serves the connection until it waits again or
// ends, with no hand-over between threads. When the wait ends first, the
// loop's own thread hands it to the pool to end as a read limit ends it. So
// a thousand idle connections cost a thousand sockets and their buffers, not
// a thousand threads, and a large transfer competes with the pool's few
// threads for the processor rather than with one thread per connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/connection.h"

namespace obgw {

// Pool threads: at least this many once the loop runs, four for each
// processor the process may run on (4 to 32), enough to keep the processors
// busy while requests wait on media servers between their pieces; the most
// is the setting "ConnectionThreads".
std::int32_t MinimumPoolThreads();
// Once this many connections were open, the memory of those that left is
// given back to the system when three quarters of them have gone.
inline constexpr std::int32_t kTrimAfterConnections = 64;
// A pool thread beyond the minimum that finds no work this long ends.
inline constexpr int kPoolThreadIdleMilliseconds = 10000;
// A turn this long holds its thread (a large transfer, a wait for a media
// server): while work waits, a thread is added for each one so held, so
// that the minimum stay for the rest. Work that only keeps every thread busy
// adds none: more threads than processors would only share them, and a
// large transfer would get a smaller share.
inline constexpr int kHeldTurnMilliseconds = 10;
// The scheduler's slice of a pool thread.
inline constexpr int kPoolSliceMicroseconds = 100;

class ConnectionLoop : public std::enable_shared_from_this<ConnectionLoop> {
 public:
  // The loop that runs, held for the caller (a listener) until Release,
  // started with its thread and the pool's first threads when none runs:
  // the first time, after the last one was ended with every thread (a stop,
  // a suspend), or after it ended by itself. maxThreads bounds its pool (at
  // least the minimum). Null when no thread can be started.
  static std::shared_ptr<ConnectionLoop> Running(std::int32_t maxThreads);
  // Once nobody holds the loop and its last connection has ended, it ends
  // with its threads.
  void Release();

  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Takes a new connection (on the connection roster already, under
  // address): parked until its first bytes when it allows that, else
  // served by the pool at once. A loop that has ended ends it at once.
  void Admit(std::unique_ptr<Connection> connection);

  std::int32_t Parked();
  std::int32_t PoolThreads();

 private:
  class LoopThread;
  class PoolThread;
  struct Seat;

  explicit ConnectionLoop(std::int32_t maxThreads);
  bool Start();
  void Body(LoopThread& thread);
  void RequestStop();
  // Parks the seat's connection; false (the seat back) when the loop has
  // ended.
  bool Park(std::unique_ptr<Seat>& seat);
  // Queues the seat for the pool, starting a thread when none is free.
  void Ready(std::unique_ptr<Seat> seat);
  // Queues under lock_; answers how many pool threads to start.
  std::int32_t QueueLocked(std::unique_ptr<Seat> seat);
  // Pool threads to add for work that waits while threads are held.
  std::int32_t GrowLocked();
  void StartPoolThreads(std::int32_t count);
  // Calls a pool thread that waits in the epoll set (queued work, a stop,
  // the end).
  void SignalLocked();
  // Calls the loop's thread (a deadline, a stop, the end).
  void WakeLoopLocked();
  // When no pool thread is free: has the loop look after waiting work.
  void NoteBusyLocked();
  // For a pool thread: the next seat to serve, null when the thread ends.
  std::unique_ptr<Seat> Take(PoolThread& thread);
  // Serves a turn and parks the connection again, or ends it.
  void Serve(std::unique_ptr<Seat> seat, PoolThread* thread);
  // Ends a connection on the calling thread, without a read.
  void End(std::unique_ptr<Seat> seat);
  void Finish(std::unique_ptr<Seat> seat);
  // Ends the loop when nobody holds it and no connection is open.
  void RetireLocked();

  const std::int32_t maxThreads_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd in the set, for the pool threads

  std::mutex lock_;
  bool stopping_ = false;     // the loop thread was told to end
  bool ended_ = false;        // it has: nothing parks or queues any more
  std::uint64_t nextId_ = 1;  // 0 is the wake descriptor's
  // Parked seats by the id of their wait (a new one at each park, so that an
  // event of an earlier wait finds nothing), and their ends.
  std::unordered_map<std::uint64_t, std::unique_ptr<Seat>> parked_;
  std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> deadlines_;
  // When the loop's thread wakes next, and its call.
  std::chrono::steady_clock::time_point wakeAt_ = std::chrono::steady_clock::time_point::max();
  std::condition_variable loopWake_;
  bool ticking_ = false;                     // it looks every few milliseconds
  bool busy_ = false;                        // no pool thread was free since it last looked
  std::int32_t stopsPending_ = 0;            // pool threads told to stop that have not left
  std::condition_variable stepAside_;        // for the others meanwhile
  std::deque<std::unique_ptr<Seat>> queue_;  // ready for the pool, served in order
  std::vector<PoolThread*> pool_;            // the threads that wait for work or serve
  std::int32_t threads_ = 0;                 // pool threads started and not ended
  std::int32_t starting_ = 0;                // of them, not yet at their first wait for work
  std::int32_t idle_ = 0;                    // of them, waiting in the epoll set
  std::int32_t holders_ = 0;                 // listeners that hand it connections
  std::int32_t open_ = 0;                    // connections admitted and not yet ended
  std::int32_t peak_ = 0;                    // the most open since memory was last given back
};

}  // namespace obgw
