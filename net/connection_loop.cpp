#include "net/connection_loop.h"

#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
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
    // the stop first or is woken.
    const std::lock_guard<std::mutex> guard(loop_->lock_);
    wake.notify_one();
  }

  void Body() override {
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

  bool firstTake = true;
  // Its wait for work, under the loop's lock: called when work is there.
  std::condition_variable wake;
  bool called = false;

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
    Wake();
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
  epoll_event event{};
  event.events = EPOLLIN;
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

void ConnectionLoop::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void ConnectionLoop::RequestStop() {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  Wake();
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
  bool wake = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (ended_) {
      return false;
    }
    const std::uint64_t id = nextId_++;
    epoll_event event{};
    // One event per park: the seat is the pool's from then on, until it
    // parks again.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = id;
    // A socket closed and its number given to a new connection was dropped
    // from epoll by its close.
    const bool same = seat->registered && seat->socket == wait.socket;
    if (::epoll_ctl(epoll_, same ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, wait.socket, &event) != 0 &&
        ::epoll_ctl(epoll_, same ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, wait.socket, &event) != 0) {
      return false;
    }
    seat->socket = wait.socket;
    seat->registered = true;
    seat->until = wait.until;
    if (wait.until != Clock::time_point::max()) {
      deadlines_.emplace(wait.until, id);
      wake = wait.until < wakeAt_;
    }
    parked_.emplace(id, std::move(seat));
  }
  if (wake) {
    Wake();  // the loop sleeps past this deadline
  }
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
  if (queue_.empty() || idle_ > 0 || starting_ > 0 || threads_ >= maxThreads_) {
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

bool ConnectionLoop::Linger(const Seat& seat) {
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (idle_ == 0 || !queue_.empty() || ended_) {
      return false;
    }
  }
  const ParkedWait wait = seat.connection->parkedWait();
  if (wait.socket < 0) {
    return false;
  }
  pollfd watched{wait.socket, POLLIN | POLLRDHUP, 0};
  const timespec linger{0, kLingerMicroseconds * 1000L};
  return ::ppoll(&watched, 1, &linger, nullptr) == 1;
}

void ConnectionLoop::Ready(std::unique_ptr<Seat> seat) {
  std::int32_t start = 0;
  bool wake = false;
  {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!ended_) {
      start = QueueLocked(std::move(seat));
      WakeLocked(1);
      wake = idle_ == 0 && wakeAt_ != Clock::time_point::min();
    }
  }
  if (wake) {
    Wake();  // nobody free: the loop looks after the queue
  }
  if (seat != nullptr) {
    End(std::move(seat));  // nobody would take it
    return;
  }
  StartPoolThreads(start);
}

void ConnectionLoop::WakeLocked(std::int32_t count) {
  // The thread that waited least: its stack and caches are warm, and the
  // others stay untouched (and end after their idle time).
  for (std::int32_t i = 0; i < count && !idleStack_.empty(); ++i) {
    PoolThread* thread = idleStack_.back();
    idleStack_.pop_back();
    thread->called = true;
    thread->wake.notify_one();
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
    ++idle_;
    thread.called = false;
    idleStack_.push_back(&thread);
    const bool woken =
        thread.wake.wait_for(guard, std::chrono::milliseconds(kPoolThreadIdleMilliseconds),
                             [&] { return thread.called || ended_ || thread.StopRequested(); });
    const auto waiting = std::find(idleStack_.begin(), idleStack_.end(), &thread);
    if (waiting != idleStack_.end()) {
      idleStack_.erase(waiting);
    }
    --idle_;
    if (!woken && threads_ > MinimumPoolThreads()) {
      return leave();
    }
  }
}

void ConnectionLoop::Serve(std::unique_ptr<Seat> seat, PoolThread* thread) {
  Connection& connection = *seat->connection;
  thread->Serving(&connection);
  if (thread->StopRequested()) {
    // Told to stop as it took the seat: the stop found no connection.
    connection.interrupt();
  }
  ServeOutcome outcome = connection.serve();
  while (outcome == ServeOutcome::Park && Linger(*seat)) {
    outcome = connection.serve();
  }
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
  std::array<epoll_event, 256> events{};
  for (;;) {
    int timeout = -1;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) {
        break;
      }
      wakeAt_ = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
      if (!queue_.empty()) {
        // Work waits: the loop looks again soon whether threads are held.
        wakeAt_ = std::min(wakeAt_, Clock::now() + std::chrono::milliseconds(kHeldTurnMilliseconds));
      }
      if (wakeAt_ != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt_ - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
      }
    }
    const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (count < 0 && errno != EINTR) {
      break;  // the descriptor is ours and valid: nothing more will come
    }
    std::int32_t start = 0;
    std::int32_t queued = 0;
    {
      const std::lock_guard<std::mutex> guard(lock_);
      // Awake: parks need not wake the loop until it sleeps again.
      wakeAt_ = Clock::time_point::min();
      if (stopping_) {
        break;
      }
      for (int i = 0; i < count; ++i) {
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == 0) {
          std::uint64_t drained = 0;
          (void)!::read(wake_, &drained, sizeof drained);
          continue;
        }
        const auto found = parked_.find(id);
        if (found == parked_.end()) {
          continue;  // ended by its deadline in the same turn
        }
        std::unique_ptr<Seat> seat = std::move(found->second);
        parked_.erase(found);
        if (seat->until != Clock::time_point::max()) {
          deadlines_.erase({seat->until, id});
        }
        start += QueueLocked(std::move(seat));
        ++queued;
      }
      const Clock::time_point now = Clock::now();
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
      start += GrowLocked();
      WakeLocked(queued);
    }
    StartPoolThreads(start);
  }

  // Ended with the service: every parked connection, and every one that
  // waits for a pool thread, is ended here, as its read limit would.
  std::vector<std::unique_ptr<Seat>> left;
  {
    const std::lock_guard<std::mutex> guard(lock_);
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
    WakeLocked(static_cast<std::int32_t>(idleStack_.size()));
  }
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
