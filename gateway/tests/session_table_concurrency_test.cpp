#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "gateway/session_table.h"

namespace obgw {
namespace {

class SteppingClock : public SessionTable::Clock {
 public:
  std::uint32_t now() override { return time.load(); }
  std::atomic<std::uint32_t> time{1'800'000'000};
};

// A fresh random part for every ID, so an ID once removed is never handed out
// again while the test holds it.
class CountingRandom : public SessionTable::RandomSource {
 public:
  bool fill(std::uint8_t* bytes, std::size_t count) override {
    std::uint64_t value = next.fetch_add(1);
    for (std::size_t i = 0; i < count; ++i) {
      bytes[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
    return true;
  }
  std::atomic<std::uint64_t> next{1};
};

SessionSecret secret(int client, int which) {
  SessionSecret s{};
  s[0] = static_cast<std::uint8_t>(client);
  s[1] = static_cast<std::uint8_t>(which);
  return s;
}

constexpr int Workers = 8;
constexpr int Rounds = 1500;

// Connection threads log in, use, extend and end sessions on a table that is
// too small for all of them, while each counts its connection. Every thread's
// own session stays valid until it removes it, and the counters come back to
// zero.
TEST(SessionTableConcurrencyTest, ConnectionThreadsShareTheTable) {
  SteppingClock clock;
  CountingRandom random;
  SessionTable table(clock, random);
  table.setMaxClients(Workers / 2);
  table.setOnDemand(true);
  std::atomic<int> idleCalls{0};
  table.setIdleHook([&] { ++idleCalls; });

  std::atomic<int> failures{0};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  threads.reserve(Workers + 1);
  for (int worker = 0; worker < Workers; ++worker) {
    threads.emplace_back([&, worker] {
      const SessionSecret client = secret(worker, 1);
      const SessionSecret server = secret(worker, 2);
      for (int round = 0; round < Rounds; ++round) {
        table.connectionOpened();
        SharedString id;
        if (table.findClientSession(client, server) == 0 && table.createSession(id, client, server)) {
          ++created;
          const bool ok = table.isSessionValid(id) && table.renewSession(id) && table.refreshSession(id) &&
                          table.matchClientSession(id, client, server) == 1 &&
                          table.findClientSession(client, server) == 1 && table.removeSession(id) &&
                          !table.isSessionValid(id);
          if (!ok) {
            ++failures;
          }
        }
        table.connectionClosed();
      }
    });
  }
  // The service control thread meanwhile toggles the suspended mark.
  threads.emplace_back([&] {
    for (int i = 0; i < Rounds; ++i) {
      table.setSuspended(i % 2 == 0);
      (void)table.isSuspended();
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(created.load(), 0);
  EXPECT_EQ(table.sessionCount(), 0);
  EXPECT_EQ(table.connectionCount(), 0);
  EXPECT_GE(idleCalls.load(), 1);  // the last close left the gateway idle
}

// Sessions lapse under a moving clock while others are created, renewed and
// refreshed: the sweep and the other paths that free records must keep the
// session count equal to the records in use.
TEST(SessionTableConcurrencyTest, SweepsUnderMovingClockKeepCountConsistent) {
  SteppingClock clock;
  CountingRandom random;
  SessionTable table(clock, random);
  table.setTimeoutSeconds(3);
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  threads.reserve(Workers + 1);
  threads.emplace_back([&] {
    while (running.load()) {
      ++clock.time;
      std::this_thread::yield();
    }
  });
  std::atomic<int> overfull{0};
  for (int worker = 0; worker < Workers; ++worker) {
    threads.emplace_back([&, worker] {
      for (int round = 0; round < Rounds; ++round) {
        const SessionSecret client = secret(worker * 40 + round % 40, 1);
        const SessionSecret server = secret(worker, 2);
        SharedString id;
        if (table.findClientSession(client, server) != 1) {
          (void)table.createSession(id, client, server);
        }
        (void)table.refreshSession(id);
        (void)table.renewSession(id);
        if (round % 7 == 0) {
          (void)table.removeSession(id);
        }
        if (round % 500 == 0) {
          table.clearAll();
        }
        const std::int32_t count = table.sessionCount();
        if (count < 0 || count > SessionTable::SlotCount) {
          ++overfull;
        }
      }
    });
  }
  for (std::size_t i = 1; i < threads.size(); ++i) {
    threads[i].join();
  }
  running = false;
  threads[0].join();
  EXPECT_EQ(overfull.load(), 0);
  // Every record lapses; the sweep must bring the count back to exactly zero.
  clock.time += 10;
  EXPECT_EQ(table.findClientSession(secret(0, 1), secret(0, 2)), 0);
  EXPECT_EQ(table.sessionCount(), 0);
}

}  // namespace
}  // namespace obgw
