/*
 * Checks the life of worker threads one scenario at a time: who ends a body, who destroys its
 * object, and when its system thread is reused or leaves. The fixture zeroes g_destroyed and
 * creates the registry before a test, then destroys the registry after it. Bodies block on a
 * silent socket or run a function given by the test, and gates fix the order of events between
 * threads. Whoever takes an object off the registry's list decides its end, so tests count
 * destructions instead of touching the pointer. They poll with Eventually where the worker deletes
 * itself, and check directly where StopThread or KillThread has deleted it before returning.
 */
#include "net/worker_thread.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/socket_stream.h"

namespace obgw {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_destroyed{0};

// Polls until done() holds or a generous limit passes.
bool Eventually(const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so one that already holds returns without a sleep.
  while (!done()) {
    if (Clock::now() > limit) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A one-shot gate that one thread opens and others wait for.
class Gate {
 public:
  void Open() {
    const std::lock_guard<std::mutex> guard(mutex_);
    open_ = true;
    // Notified under the mutex, so no waiter can leave Wait before notify_all has returned.
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate lets a Wait that comes after Open return at once; the gate never closes again.
    changed_.wait(lock, [this] { return open_; });
  }
  bool IsOpen() {
    const std::lock_guard<std::mutex> guard(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class CountedThread : public WorkerThread {
 public:
  // The base destructor runs after the derived one, so a test that sees the count knows that a
  // reader has already closed its stream.
  ~CountedThread() override { g_destroyed.fetch_add(1); }
};

// Like a connection thread: blocked in recv on a socket whose peer stays
// silent; a stop request shuts the socket down.
class ReaderThread : public CountedThread {
 public:
  // The flag is optional, and it must outlive the body, which writes it after Read returns.
  explicit ReaderThread(int handle, std::atomic<bool>* finishedCleanly = nullptr)
      : finishedCleanly_(finishedCleanly) {
    stream_.Attach(handle);
  }
  ~ReaderThread() override { stream_.Close(); }
  void RequestStop() override { stream_.Interrupt(); }
  void Body() override {
    // Opened just before Read, not inside it, so a waiter knows that the body runs but not that it
    // is blocked yet.
    entered.Open();
    char byte;
    const std::int32_t result = stream_.Read(&byte, 1);
    if (finishedCleanly_ != nullptr) {
      // A result of 0 is the end of the stream, which is what the shutdown by Interrupt brings
      // about.
      finishedCleanly_->store(result == 0);
    }
  }
  Gate entered;

 private:
  SocketStream stream_;
  std::atomic<bool>* finishedCleanly_;
};

// Runs a function as its body and ignores stop requests.
class FunctionThread : public CountedThread {
 public:
  explicit FunctionThread(std::function<void(FunctionThread&)> body) : body_(std::move(body)) {}
  // Only counts the request, so the body has to watch stopCalls itself or be released by the test.
  void RequestStop() override { stopCalls.fetch_add(1); }
  void Body() override { body_(*this); }
  std::atomic<int> stopCalls{0};
  using WorkerThread::KeepAfterBody;

 private:
  std::function<void(FunctionThread&)> body_;
};

class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_destroyed = 0;
    ASSERT_TRUE(CreateThreadRegistry());
  }
  void TearDown() override {
    DestroyThreadRegistry();
    EXPECT_EQ(0, ThreadCount());
  }
};

// Keeps the far end open without writing, so a reader on the near end stays blocked. Only the far
// end is closed here; the near one belongs to whoever called TakeOurs.
struct SilentPeer {
  int fds[2] = {-1, -1};
  SilentPeer() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds)); }
  ~SilentPeer() { ::close(fds[1]); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int TakeOurs() { return std::exchange(fds[0], -1); }
};

TEST_F(WorkerThreadTest, KillEndsAThreadBlockedInReceive) {
  SilentPeer peer;
  std::atomic<bool> clean{false};
  auto* reader = new ReaderThread(peer.TakeOurs(), &clean);
  ASSERT_TRUE(StartThread(reader, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(1, ThreadCount());
  reader->entered.Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block in recv

  const auto start = Clock::now();
  EXPECT_TRUE(KillThread(reader));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // No polling is needed: a kill that answers true has deleted the object on this thread.
  EXPECT_EQ(1, g_destroyed.load());
  EXPECT_TRUE(clean.load()) << "the body saw the end of its stream and returned by itself";
  EXPECT_EQ(0, ThreadCount());
  // The pointer is stale by now, but it is only compared with the entries of the list, never
  // followed.
  EXPECT_FALSE(KillThread(reader)) << "a second kill finds nothing";
}

TEST_F(WorkerThreadTest, KillGivesUpOnAStuckThreadWhichThenDestroysItself) {
  Gate release;
  auto* stuck = new FunctionThread([&release](FunctionThread&) { release.Wait(); });
  ASSERT_TRUE(StartThread(stuck, 0));
  const auto start = Clock::now();
  // The body ignores the request, so the wait runs out, the object is marked abandoned and the
  // kill answers false.
  EXPECT_FALSE(KillThread(stuck));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kKillWaitMilliseconds - 50));
  // The object can still be read here because its body waits at the gate, and it is deleted only
  // after that body returns.
  EXPECT_EQ(1, stuck->stopCalls.load());
  EXPECT_TRUE(stuck->StopRequested());
  EXPECT_EQ(0, ThreadCount());
  EXPECT_EQ(0, g_destroyed.load()) << "never destroyed while its thread runs";
  release.Open();
  EXPECT_TRUE(Eventually([] { return g_destroyed.load() == 1; }));
}

TEST_F(WorkerThreadTest, StopWhileTheBodyEndsByItselfDestroysOnce) {
  Gate inBody;
  Gate release;
  auto* thread = new FunctionThread([&](FunctionThread&) {
    inBody.Open();
    release.Wait();
  });
  ASSERT_TRUE(StartThread(thread, 0));
  inBody.Wait();
  // The body ends on its own while StopThread waits for it.
  std::thread releaser([&] {
    // Reading the object from this thread is sound: StopThread cannot delete it until the body
    // ends, and the body ends only after the gate opens below. A stopCalls of 1 also shows that
    // StopThread has already taken it off the list.
    ASSERT_TRUE(Eventually([thread] { return thread->stopCalls.load() == 1; }));
    release.Open();
  });
  StopThread(thread);
  releaser.join();
  EXPECT_EQ(1, g_destroyed.load());
  EXPECT_EQ(0, ThreadCount());
}

TEST_F(WorkerThreadTest, StopRacingASelfEndingBodyNeverDestroysTwice) {
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    auto* thread = new FunctionThread([](FunctionThread&) {});
    ASSERT_TRUE(StartThread(thread, 0));
    // Yielding in every other round shifts the odds, so that sometimes the body ends first and
    // sometimes the stop comes first.
    if (i % 2 == 0) {
      std::this_thread::yield();
    }
    StopThread(thread);  // either the stopper or the thread itself destroys it
  }
  EXPECT_TRUE(Eventually([] { return g_destroyed.load() == kRounds; }));
  EXPECT_TRUE(Eventually([] { return ThreadCount() == 0; }));
}

TEST_F(WorkerThreadTest, AnEscapingExceptionEndsOnlyThatBody) {
  // Main catches whatever leaves Body and then finishes as usual, so the object is unregistered
  // and deleted by its own thread.
  auto* thrower = new FunctionThread([](FunctionThread&) { throw std::runtime_error("body failed"); });
  ASSERT_TRUE(StartThread(thrower, 0));
  EXPECT_TRUE(Eventually([] { return g_destroyed.load() == 1; }));
  EXPECT_EQ(0, ThreadCount());
}

TEST_F(WorkerThreadTest, KeptObjectOutlivesItsBodyUntilStopped) {
  auto* kept = new FunctionThread([](FunctionThread&) {});
  // Has to come before the start, since the empty body may be over at once and the flag is read as
  // it finishes.
  kept->KeepAfterBody();
  ASSERT_TRUE(StartThread(kept, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, ThreadCount());
  EXPECT_EQ(0, g_destroyed.load());
  // A body that has already finished makes the wait return at once, and the stopper deletes the
  // object.
  StopThread(kept);
  EXPECT_EQ(1, g_destroyed.load());
}

TEST_F(WorkerThreadTest, AThreadMayEndItself) {
  for (const bool kill : {false, true}) {
    g_destroyed = 0;
    // The wait for the end recognises its own thread id, marks the object abandoned and returns
    // instead of waiting for itself; the deletion follows once the body has returned.
    auto* self = new FunctionThread([kill](FunctionThread& me) {
      if (kill) {
        KillThread(&me);
      } else {
        StopThread(&me);
      }
      // Still running, and still the owner of this object until it returns.
      EXPECT_TRUE(me.StopRequested());
    });
    ASSERT_TRUE(StartThread(self, 0));
    EXPECT_TRUE(Eventually([] { return g_destroyed.load() == 1; })) << kill;
    EXPECT_EQ(0, ThreadCount());
  }
}

TEST_F(WorkerThreadTest, KillAllEndsEveryRegisteredThread) {
  constexpr int kReaders = 5;
  SilentPeer peers[kReaders];
  for (auto& peer : peers) {
    auto* reader = new ReaderThread(peer.TakeOurs());
    ASSERT_TRUE(StartThread(reader, 0));
  }
  auto* waiter = new FunctionThread([](FunctionThread& me) {
    while (me.stopCalls.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(StartThread(waiter, 0));
  EXPECT_EQ(kReaders + 1, ThreadCount());
  // Takes the newest first, so the waiter goes before the readers, and waits for each body before
  // taking the next.
  KillAllThreads();
  EXPECT_EQ(0, ThreadCount());
  EXPECT_EQ(kReaders + 1, g_destroyed.load());
}

TEST_F(WorkerThreadTest, WithoutARegistryNothingStartsAndTheCallerKeepsTheObject) {
  SilentPeer peer;
  auto* reader = new ReaderThread(peer.TakeOurs());
  ASSERT_TRUE(StartThread(reader, 0));
  DestroyThreadRegistry();  // kills what runs
  EXPECT_EQ(1, g_destroyed.load());

  // May live on the stack only because its start fails; a started object is destroyed with delete.
  FunctionThread late([](FunctionThread&) {});
  EXPECT_FALSE(StartThread(&late, 0));
  EXPECT_EQ(0, ThreadCount());
  StopThread(&late);  // not registered: nothing happens
  EXPECT_FALSE(KillThread(&late));
  // Both calls failed to find it in the list, so no stop request was made.
  EXPECT_EQ(0, late.stopCalls.load());
  // Creating only sets a flag, so a second call succeeds too and the single destruction in
  // TearDown is enough.
  EXPECT_TRUE(CreateThreadRegistry());
  EXPECT_TRUE(CreateThreadRegistry());
}

TEST_F(WorkerThreadTest, PriorityIsAppliedToTheNewThread) {
  // Lies outside the nice range of -20 to 19, so a body that never ran cannot pass for one that
  // did.
  std::atomic<int> nice{-100};
  auto* thread = new FunctionThread([&nice](FunctionThread&) {
    errno = 0;
    nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's nice value
  });
  const int base = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_TRUE(StartThread(thread, THREAD_PRIORITY_BELOW_NORMAL));
  EXPECT_TRUE(Eventually([] { return g_destroyed.load() == 1; }));
  // Below normal maps to nice 5, but a process already at 10 may not lower that value without
  // privilege, so the larger of the two is expected.
  EXPECT_GE(nice.load(), std::max(base, 5));
  EXPECT_EQ(base, ::getpriority(PRIO_PROCESS, 0)) << "the starter keeps its own";
}

// The kernel id and nice value of the system thread that ran a body.
struct RanOn {
  std::atomic<pid_t> id{0};
  std::atomic<int> nice{-100};
};

// The body writes through the reference, so the record must outlive it. Both values are stored
// before the object is destroyed, so they can be read once the count has risen.
FunctionThread* Recording(RanOn& ran) {
  return new FunctionThread([&ran](FunctionThread&) {
    ran.nice = ::getpriority(PRIO_PROCESS, 0);
    ran.id = ::gettid();
  });
}

TEST_F(WorkerThreadTest, AFinishedThreadRunsTheNextBodyOfTheSameNiceValue) {
  RanOn first;
  ASSERT_TRUE(StartThread(Recording(first), THREAD_PRIORITY_BELOW_NORMAL));
  // Both conditions are needed: the object is deleted before its system thread parks, so the count
  // alone would be seen too early.
  ASSERT_TRUE(Eventually([] { return g_destroyed.load() == 1 && ParkedThreadCount() >= 1; }));
  RanOn second;
  ASSERT_TRUE(StartThread(Recording(second), THREAD_PRIORITY_BELOW_NORMAL));
  ASSERT_TRUE(Eventually([] { return g_destroyed.load() == 2; }));
  EXPECT_EQ(first.id.load(), second.id.load());
  EXPECT_EQ(first.nice.load(), second.nice.load());
}

TEST_F(WorkerThreadTest, AParkedThreadIsNeverHandedABodyOfAnotherNiceValue) {
  const int base = ::getpriority(PRIO_PROCESS, 0);
  if (base >= 5) {
    GTEST_SKIP() << "the test runs at nice " << base << ", where below normal changes nothing";
  }
  RanOn lowered;
  ASSERT_TRUE(StartThread(Recording(lowered), THREAD_PRIORITY_BELOW_NORMAL));
  ASSERT_TRUE(Eventually([] { return g_destroyed.load() == 1 && ParkedThreadCount() >= 1; }));
  RanOn normal;
  // With a base of 0 the parked thread is at 5 while this body asks for 0, so no parked thread
  // matches and a new one is made.
  ASSERT_TRUE(StartThread(Recording(normal), 0));
  ASSERT_TRUE(Eventually([] { return g_destroyed.load() == 2; }));
  EXPECT_EQ(base, normal.nice.load()) << "a priority-0 body runs at its starter's nice value";
  EXPECT_NE(lowered.id.load(), normal.id.load());
}

TEST_F(WorkerThreadTest, ReusedThreadsAreEndedLikeNewOnes) {
  // Each reader runs on the parked thread of the body before it: kill and
  // stop find it, wait for its body and destroy the object exactly once.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    RanOn warm;
    // Each round warms up its own thread, because ending a reader may raise its thread's priority,
    // and such a thread is not parked again.
    ASSERT_TRUE(StartThread(Recording(warm), THREAD_PRIORITY_BELOW_NORMAL));
    ASSERT_TRUE(
        Eventually([round] { return g_destroyed.load() == 2 * round + 1 && ParkedThreadCount() >= 1; }));
    SilentPeer peer;
    std::atomic<bool> clean{false};
    auto* reader = new ReaderThread(peer.TakeOurs(), &clean);
    ASSERT_TRUE(StartThread(reader, THREAD_PRIORITY_BELOW_NORMAL));
    reader->entered.Wait();
    EXPECT_EQ(warm.id.load(), reader->ThreadId());
    if (round % 2 == 0) {
      EXPECT_TRUE(KillThread(reader));
    } else {
      StopThread(reader);
    }
    // Two objects go per round, the warm one and the reader: in round 2 the count is 5 before the
    // reader starts and 6 here.
    EXPECT_EQ(2 * round + 2, g_destroyed.load());
    EXPECT_TRUE(clean.load());
    EXPECT_EQ(0, ThreadCount());
  }
}

std::atomic<int> g_exitHooks{0};

TEST_F(WorkerThreadTest, ParkedThreadsAreBoundedAndAllAreGoneWithTheRegistry) {
  constexpr int kThreads = kMaxParkedThreads + 4;
  g_exitHooks = 0;
  // A hook that takes a while, as a library's clean-up may.
  SetThreadExitHook([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_exitHooks.fetch_add(1);
  });
  Gate release;
  for (int i = 0; i < kThreads; ++i) {
    // The gate holds all bodies at once, so none can reuse another's system thread and kThreads
    // separate ones exist.
    ASSERT_TRUE(StartThread(new FunctionThread([&release](FunctionThread&) { release.Wait(); }),
                            THREAD_PRIORITY_BELOW_NORMAL));
  }
  EXPECT_EQ(kThreads, ThreadCount());
  release.Open();
  ASSERT_TRUE(Eventually([] { return g_destroyed.load() == kThreads; }));
  // The first kMaxParkedThreads to finish stay parked; the other four find the park full and exit.
  EXPECT_TRUE(Eventually([] { return ParkedThreadCount() == kMaxParkedThreads; }));
  EXPECT_LE(ParkedThreadCount(), kMaxParkedThreads);
  EXPECT_EQ(0, ThreadCount()) << "parked threads are not registered";
  // Returns once the live count is 0 or its time limit passes; a thread is counted out only after
  // its hook has run.
  DestroyThreadRegistry();
  EXPECT_EQ(0, ParkedThreadCount());
  // Every system thread has run its exit hook and left by the time the
  // registry is gone: the process may end right after.
  EXPECT_EQ(kThreads, g_exitHooks.load());
  // The hook is shared by the whole process, so it is cleared before later tests start threads.
  SetThreadExitHook(nullptr);
  ASSERT_TRUE(CreateThreadRegistry());
}

TEST_F(WorkerThreadTest, ParkedThreadsLeaveAfterAWhile) {
  ASSERT_TRUE(StartThread(new FunctionThread([](FunctionThread&) {}), THREAD_PRIORITY_BELOW_NORMAL));
  ASSERT_TRUE(Eventually([] { return g_destroyed.load() == 1 && ParkedThreadCount() == 1; }));
  // Nothing is called to release it: its timed wait for new work runs out and it takes itself off
  // the idle list.
  EXPECT_TRUE(Eventually([] { return ParkedThreadCount() == 0; }));
}

}  // namespace
}  // namespace obgw
