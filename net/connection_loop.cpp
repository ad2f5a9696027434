#include "net/connection_loop.h"

#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "net/connection_roster.h"
#include "net/worker_thread.h"

namespace obgw {

using Clock = std::chrono::steady_clock;

struct ConnectionLoop::Seat {
  std::unique_ptr<Connection> connection;
  int socket = -1;          // the one registered with epoll, if any
  bool registered = false;  // with epoll (disarmed while not parked)
  Clock::time_point until = Clock::time_point::max();
};

std::int32_t MinimumPoolThreads() {
  // The processors this process may run on (a service pinned to one core
  // gets few threads, each with a fair share of it).
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return std::clamp(4 * cpus, 4, 32);
}

namespace {

// The scheduler's parameters of a thread (sched_setattr), which the C
// library does not declare.
struct SchedulingAttributes {
  std::uint32_t size = sizeof(SchedulingAttributes);
  std::uint32_t policy = 0;
  std::uint64_t flags = 0;
  std::int32_t nice = 0;
  std::uint32_t priority = 0;
  std::uint64_t runtime = 0;  // for the normal policy: the slice, in ns
  std::uint64_t deadline = 0;
  std::uint64_t period = 0;
};

// A pool thread runs in short slices: one that a client's bytes wake then
// gets the processor soon even beside a large transfer, which would else
// hold it for the system's default slice (milliseconds) first. The nice
// value stays; where the system refuses, nothing changes. Not undone when
// the body ends: a stopper may be changing the nice value then, and the
// slice only decides how soon the thread makes way.
void ShortenSlice() {
  SchedulingAttributes attributes;
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0 ||
      attributes.policy != SCHED_OTHER) {
    return;
  }
  attributes.size = sizeof attributes;
  attributes.flags = 0;
  attributes.runtime = kPoolSliceMicroseconds * 1000ULL;
  (void)::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

}  // namespace

class ConnectionLoop::LoopThread : public WorkerThread {
 public:
  explicit LoopThread(std::shared_ptr<ConnectionLoop> loop) : loop_(std::move(loop)) {}
  void RequestStop() override { loop_->RequestStop(); }
  void Body() override { loop_->Body(*this); }

 private:
  const std::shared_ptr<ConnectionLoop> loop_;
};

class ConnectionLoop::PoolThread : public WorkerThread {
 public:
  explicit PoolThread(std::shared_ptr<ConnectionLoop> loop) : loop_(std::move(loop)) {}

  void RequestStop() override {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (current_ != nullptr) {
        current_->interrupt();
      }
    }
    // Under the loop's lock, so that a thread about to wait for work sees
    // the stop first or is woken: the call stays up for the waiting threads
    // until this one has left.
    const std::lock_guard<std::mutex> guard(loop_->lock_);
    if (!left && !stopCounted) {
      stopCounted = true;
      ++loop_->stopsPending_;
    }
    loop_->SignalLocked();
    loop_->stepAside_.notify_all();
  }

  void Body() override {
    ShortenSlice();
    while (std::unique_ptr<Seat> seat = loop_->Take(*this)) {
      loop_->Serve(std::move(seat), this);
    }
  }

  // The connection served now, which a stop interrupts.
  void Serving(Connection* connection) {
    const std::lock_guard<std::mutex> guard(lock_);
    current_ = connection;
    turnStarted_.store(connection != nullptr ? Clock::now().time_since_epoch().count() : 0,
                       std::memory_order_relaxed);
  }
  // Whether the turn it serves began before since (a steady clock count).
  bool HeldSince(Clock::rep since) const {
    const Clock::rep started = turnStarted_.load(std::memory_order_relaxed);
    return started != 0 && started < since;
  }

  // Under the loop's lock.
  bool firstTake = true;
  bool stopCounted = false;  // in stopsPending_
  bool left = false;         // its Take answered null

 private:
  std::atomic<Clock::rep> turnStarted_{0};
  const std::shared_ptr<ConnectionLoop> loop_;
  std::mutex lock_;
  Connection* current_ = nullptr;
};

std::shared_ptr<ConnectionLoop> ConnectionLoop::Running(std::int32_t maxThreads) {
  // Never destroyed: threads of the loop may end while the process exits.
  static auto* const mutex = new std::mutex;
  static auto* const current = new std::shared_ptr<ConnectionLoop>;
  const std::lock_guard<std::mutex> guard(*mutex);
  if (*current != nullptr) {
    const std::lock_guard<std::mutex> loopGuard((*current)->lock_);
    if (!(*current)->stopping_) {
      ++(*current)->holders_;
      return *current;
    }
  }
  std::shared_ptr<ConnectionLoop> loop(new ConnectionLoop(std::max(maxThreads, MinimumPoolThreads())));
  loop->holders_ = 1;
  if (!loop->Start()) {
    return nullptr;
  }
  *current = loop;
  return loop;
}

void ConnectionLoop::Release() {
  const std::lock_guard<std::mutex> guard(lock_);
  --holders_;
  RetireLocked();
}

void ConnectionLoop::RetireLocked() {
  if (holders_ == 0 && open_ == 0 && !stopping_) {
    stopping_ = true;
    WakeLoopLocked();
  }
}

ConnectionLoop::ConnectionLoop(std::int32_t maxThreads) : maxThreads_(maxThreads) {}

ConnectionLoop::~ConnectionLoop() {
  if (epoll_ >= 0) {
    ::close(epoll_);
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

bool ConnectionLoop::Start() {
  // Threads that serve connections in turn would each grow an arena of
  // their own, and the memory of a connection served by many is spread
  // over all of them; a few arenas for the process keep idle memory small.
  static const bool arenasSet = ::mallopt(M_ARENA_MAX, 4) == 1;
  (void)arenasSet;
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) {
    return false;
  }
  // One shot: the pool thread it wakes arms it again, still set when others
  // must look too.
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = 0;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    return false;
  }
  auto thread = std::make_unique<LoopThread>(shared_from_this());
  if (!StartThread(thread.get(), THREAD_PRIORITY_BELOW_NORMAL)) {
    return false;
  }
  (void)thread.release();  // the registry owns it now
  std::int32_t count = 0;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    count = MinimumPoolThreads() - threads_;
    threads_ += count;
    starting_ += count;
  }
  StartPoolThreads(count);
  return true;
}

void ConnectionLoop::SignalLocked() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ConnectionLoop::WakeLoopLocked() { loopWake_.notify_one(); }

void ConnectionLoop::RequestStop() {
  const std::lock_guard<std::mutex> guard(lock_);
  stopping_ = true;
  WakeLoopLocked();
}

void ConnectionLoop::Admit(std::unique_ptr<Connection> connection) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    peak_ = std::max(peak_, ++open_);
  }
  auto seat = std::make_unique<Seat>();
  seat->connection = std::move(connection);
  if (seat->connection->allowParking() && Park(seat)) {
    return;
  }
  Ready(std::move(seat));
}

bool ConnectionLoop::Park(std::unique_ptr<Seat>& seat) {
  const ParkedWait wait = seat->connection->parkedWait();
  if (wait.socket < 0) {
    return false;
  }
  const std::lock_guard<std::mutex> guard(lock_);
  if (ended_) {
    return false;
  }
  const std::uint64_t id = nextId_++;
  {
    epoll_event event{};
    // One event per park: the pool thread that sees it serves the seat
    // until it parks again.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    // A socket closed and its number given to a new connection was dropped
    // from epoll by its close.
    const bool same = seat->registered && seat->socket == wait.socket;
    if (::epoll_ctl(epoll_, same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, wait.socket, &event) != 0 &&
        ::epoll_ctl(epoll_, same ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, wait.socket, &event) != 0) {
      return false;
    }
  }
  seat->socket = wait.socket;
  seat->registered = true;
  seat->until = wait.until;
  if (wait.until != Clock::time_point::max()) {
    deadlines_.emplace(wait.until, id);
    if (wait.until < wakeAt_) {
      wakeAt_ = wait.until;
      WakeLoopLocked();  // the loop sleeps past this deadline
    }
  }
  parked_.emplace(id, std::move(seat));
  return true;
}

std::int32_t ConnectionLoop::QueueLocked(std::unique_ptr<Seat> seat) {
  queue_.push_back(std::move(seat));
  // Back to the minimum after threads ended (their idle time, a stop).
  if (threads_ < MinimumPoolThreads() && static_cast<std::int32_t>(queue_.size()) > idle_ + starting_) {
    ++threads_;
    ++starting_;
    return 1;
  }
  return 0;
}

std::int32_t ConnectionLoop::GrowLocked() {
  if (idle_ > 0 || starting_ > 0 || threads_ >= maxThreads_) {
    return 0;
  }
  // Work waits: queued, or bytes no thread has taken.
  pollfd ready{epoll_, POLLIN, 0};
  if (queue_.empty() && ::poll(&ready, 1, 0) != 1) {
    return 0;
  }
  const Clock::rep since =
      (Clock::now() - std::chrono::milliseconds(kHeldTurnMilliseconds)).time_since_epoch().count();
  const auto held =
      std::count_if(pool_.begin(), pool_.end(), [since](const PoolThread* t) { return t->HeldSince(since); });
  if (threads_ - static_cast<std::int32_t>(held) >= MinimumPoolThreads()) {
    return 0;
  }
  ++threads_;
  ++starting_;
  return 1;
}

void ConnectionLoop::Ready(std::unique_ptr<Seat> seat) {
  std::int32_t start = 0;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!ended_) {
      start = QueueLocked(std::move(seat));
      SignalLocked();
      NoteBusyLocked();
    }
  }
  if (seat != nullptr) {
    End(std::move(seat));  // nobody would take it
    return;
  }
  StartPoolThreads(start);
}

void ConnectionLoop::NoteBusyLocked() {
  if (idle_ == 0 && !ticking_ && !stopping_) {
    // Nobody free: the loop looks after waiting work while this lasts.
    ticking_ = true;
    busy_ = true;
    WakeLoopLocked();
  }
}

void ConnectionLoop::StartPoolThreads(std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    auto thread = std::make_unique<PoolThread>(shared_from_this());
    if (StartThread(thread.get(), THREAD_PRIORITY_BELOW_NORMAL)) {
      (void)thread.release();  // the registry owns it now
      continue;
    }
    // No thread (the registry is ending): what nobody can take is ended here.
    std::deque<std::unique_ptr<Seat>> orphans;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      --threads_;
      --starting_;
      if (threads_ == 0) {
        orphans.swap(queue_);
      }
    }
    for (auto& seat : orphans) {
      End(std::move(seat));
    }
  }
}

std::unique_ptr<ConnectionLoop::Seat> ConnectionLoop::Take(PoolThread& thread) {
  std::unique_lock<std::mutex> guard(lock_);
  if (thread.firstTake) {
    thread.firstTake = false;
    --starting_;
    pool_.push_back(&thread);
  }
  const auto leave = [&] {
    --threads_;
    pool_.erase(std::find(pool_.begin(), pool_.end(), &thread));
    thread.left = true;
    if (thread.stopCounted && --stopsPending_ == 0) {
      stepAside_.notify_all();
    }
    return nullptr;
  };
  for (;;) {
    if (thread.StopRequested() || (ended_ && queue_.empty())) {
      return leave();
    }
    if (!queue_.empty()) {
      std::unique_ptr<Seat> seat = std::move(queue_.front());
      queue_.pop_front();
      return seat;
    }
    if (stopsPending_ > 0 && !thread.stopCounted) {
      // The set wakes the thread that waited last first: the others keep
      // out of it until the call has reached the threads told to stop.
      stepAside_.wait(guard, [&] { return stopsPending_ == 0 || ended_ || thread.StopRequested(); });
      continue;
    }
    // The threads free for work wait in the loop's epoll set themselves:
    // the one that sees a client's bytes serves them, with no hand-over.
    ++idle_;
    guard.unlock();
    epoll_event event{};
    const int count = ::epoll_wait(epoll_, &event, 1, kPoolThreadIdleMilliseconds);
    guard.lock();
    --idle_;
    NoteBusyLocked();
    if (count == 0) {
      if (threads_ > MinimumPoolThreads()) {
        return leave();
      }
      continue;
    }
    if (count < 0) {
      continue;  // a signal; the descriptor is ours and valid
    }
    const std::uint64_t id = event.data.u64;
    if (id == 0) {
      // The call for queued work, a stop or the end: left set while more
      // than this thread must see it (it answers them above), so that the
      // next waiting thread is woken too.
      if (queue_.size() <= 1 && !ended_ && stopsPending_ == 0) {
        std::uint64_t drained = 0;
        (void)!::read(wake_, &drained, sizeof drained);
      }
      epoll_event again{};
      again.events = EPOLLIN | EPOLLONESHOT;
      again.data.u64 = 0;
      (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, wake_, &again);
      continue;
    }
    const auto found = parked_.find(id);
    if (found == parked_.end()) {
      continue;  // ended by its deadline meanwhile
    }
    std::unique_ptr<Seat> seat = std::move(found->second);
    parked_.erase(found);
    if (seat->until != Clock::time_point::max()) {
      deadlines_.erase({seat->until, id});
    }
    return seat;
  }
}

void ConnectionLoop::Serve(std::unique_ptr<Seat> seat, PoolThread* thread) {
  Connection& connection = *seat->connection;
  thread->Serving(&connection);
  if (thread->StopRequested()) {
    // Told to stop as it took the seat: the stop found no connection.
    connection.interrupt();
  }
  const ServeOutcome outcome = connection.serve();
  thread->Serving(nullptr);
  if (outcome == ServeOutcome::Park) {
    if (Park(seat)) {
      return;
    }
    End(std::move(seat));
    return;
  }
  Finish(std::move(seat));
}

void ConnectionLoop::End(std::unique_ptr<Seat> seat) {
  Connection& connection = *seat->connection;
  connection.interrupt();
  // A connection that parks again after its wait ended is not one to wait
  // for; the turns are bounded for one that does.
  for (int turn = 0; turn < 4; ++turn) {
    connection.waitExpired();
    if (connection.serve() == ServeOutcome::Done) {
      break;
    }
  }
  Finish(std::move(seat));
}

void ConnectionLoop::Finish(std::unique_ptr<Seat> seat) {
  // First of all: once off the roster nobody interrupts the connection
  // while it goes. Its socket leaves epoll with its close.
  TheConnectionRoster().Remove(seat->connection.get());
  seat.reset();
  bool trim = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    --open_;
    // After a burst the allocator keeps the pages of the connections that
    // left; a process that held thousands would stay that large.
    if (peak_ >= kTrimAfterConnections && open_ <= peak_ / 4) {
      peak_ = open_;
      trim = true;
    }
    RetireLocked();
  }
  if (trim) {
    (void)::malloc_trim(0);
  }
}

void ConnectionLoop::Body(LoopThread&) {
  // The pool's threads wait for bytes; this one ends the waits that run
  // out, and while no thread is free it looks every few milliseconds
  // whether work waits for threads that long turns hold.
  std::unique_lock<std::mutex> guard(lock_);
  Clock::time_point lookUntil{};
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    std::int32_t queued = 0;
    std::int32_t start = 0;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint64_t id = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      const auto found = parked_.find(id);
      if (found == parked_.end()) {
        continue;
      }
      std::unique_ptr<Seat> seat = std::move(found->second);
      parked_.erase(found);
      // Disarmed: bytes that come now are for the turn that ends it.
      epoll_event none{};
      (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, seat->socket, &none);
      seat->connection->waitExpired();
      start += QueueLocked(std::move(seat));
      ++queued;
    }
    if (queued > 0) {
      SignalLocked();
    }
    if (busy_ || idle_ == 0) {
      // A second of looks after the pool was last seen busy, so that a load
      // that keeps it busy now and then calls the loop about once a second.
      lookUntil = now + std::chrono::seconds(1);
    }
    busy_ = false;
    start += GrowLocked();
    ticking_ = now < lookUntil;
    wakeAt_ = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
    if (ticking_) {
      wakeAt_ = std::min(wakeAt_, now + std::chrono::milliseconds(kHeldTurnMilliseconds));
    }
    if (start > 0) {
      guard.unlock();
      StartPoolThreads(start);
      guard.lock();
      continue;
    }
    if (wakeAt_ == Clock::time_point::max()) {
      loopWake_.wait(guard);
    } else {
      loopWake_.wait_until(guard, wakeAt_);
    }
  }

  // Ended with the service: every parked connection, and every one that
  // waits for a pool thread, is ended here, as its read limit would.
  std::vector<std::unique_ptr<Seat>> left;
  ended_ = true;
  for (auto& [id, seat] : parked_) {
    left.push_back(std::move(seat));
  }
  parked_.clear();
  deadlines_.clear();
  for (auto& seat : queue_) {
    left.push_back(std::move(seat));
  }
  queue_.clear();
  SignalLocked();  // every waiting thread, in turn, sees the end
  stepAside_.notify_all();
  guard.unlock();
  // Interrupted all first: each then ends without waiting for its client.
  for (auto& seat : left) {
    seat->connection->interrupt();
  }
  for (auto& seat : left) {
    End(std::move(seat));
  }
}

std::int32_t ConnectionLoop::Parked() {
  const std::lock_guard<std::mutex> guard(lock_);
  return static_cast<std::int32_t>(parked_.size());
}

std::int32_t ConnectionLoop::PoolThreads() {
  const std::lock_guard<std::mutex> guard(lock_);
  return threads_;
}

}  // namespace obgw
