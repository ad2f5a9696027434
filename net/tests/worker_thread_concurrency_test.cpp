// Many threads starting, stopping and killing worker threads at once; run
// under ThreadSanitizer by scripts/test --tsan.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/socket_stream.h"
#include "net/worker_thread.h"

namespace obgw {
namespace {

// Atomic because the drivers construct objects in parallel and an object is destroyed on whichever
// thread ends it.
std::atomic<int> g_created{0};
std::atomic<int> g_destroyed{0};

class Counted : public WorkerThread {
 public:
  Counted() { g_created.fetch_add(1); }
  ~Counted() override { g_destroyed.fetch_add(1); }
};

// Ends by itself at once.
class Brief : public Counted {
 public:
  void RequestStop() override {}
  void Body() override {}
};

// Runs until asked to stop.
class UntilStopped : public Counted {
 public:
  // The flag stays set, so a stop request that arrives before Body has begun still ends the loop
  // at its first check.
  void RequestStop() override { stop_.store(true); }
  void Body() override {
    while (!stop_.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  std::atomic<bool> stop_{false};
};

// Blocked in recv until its socket is shut down.
class Reader : public Counted {
 public:
  Reader() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      stream_.Attach(fds[0]);
      // The far end stays open and unwritten until the destructor, so Read meets neither data nor
      // an end of stream before Interrupt.
      peer_ = fds[1];
    }
  }
  ~Reader() override {
    stream_.Close();
    ::close(peer_);
  }
  void RequestStop() override { stream_.Interrupt(); }
  void Body() override {
    char byte;
    stream_.Read(&byte, 1);
  }

 private:
  SocketStream stream_;
  int peer_ = -1;
};

TEST(WorkerThreadConcurrencyTest, RegistryStaysConsistentUnderManyStartsStopsAndKills) {
  ASSERT_TRUE(CreateThreadRegistry());
  constexpr int kDrivers = 6;
  constexpr int kRounds = 40;
  std::atomic<bool> driving{true};
  std::vector<std::thread> drivers;
  drivers.reserve(kDrivers);
  for (int d = 0; d < kDrivers; ++d) {
    drivers.emplace_back([d] {
      for (int i = 0; i < kRounds; ++i) {
        WorkerThread* thread = nullptr;
        // The driver number shifts the cycle: driver 0 begins with Brief and driver 1 with
        // UntilStopped, so different kinds overlap.
        switch ((d + i) % 3) {
          case 0:
            thread = new Brief;
            break;
          case 1:
            thread = new UntilStopped;
            break;
          default:
            thread = new Reader;
            break;
        }
        if (!StartThread(thread, i % 2 == 0 ? 0 : THREAD_PRIORITY_BELOW_NORMAL)) {
          // A start that fails leaves the object with the caller, so it is deleted here.
          delete thread;
          continue;
        }
        // Another driver or the killer below may have ended it already; the
        // registry decides who destroys it.
        if (i % 2 == 0) {
          StopThread(thread);
        } else if (i % 5 == 1) {
          // Reached in rounds 1, 11, 21 and 31; the other 16 odd rounds leave the thread to its
          // own end, to the killer or to the registry's destruction.
          KillThread(thread);
        }
      }
    });
  }
  std::thread killer([&driving] {
    while (driving.load()) {
      EXPECT_GE(ThreadCount(), 0);
      KillAllThreads();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  for (auto& driver : drivers) {
    driver.join();
  }
  // Set after the drivers have joined, so the killer sweeps during all of their work; the registry
  // goes last and ends what is still listed.
  driving = false;
  killer.join();
  DestroyThreadRegistry();
  EXPECT_EQ(0, ThreadCount());

  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An object leaves the list before it is deleted, so a count of 0 does not yet mean that a body
  // which ended by itself has been destroyed.
  while (g_destroyed.load() != g_created.load() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(g_created.load(), g_destroyed.load());
}

}  // namespace
}  // namespace obgw
