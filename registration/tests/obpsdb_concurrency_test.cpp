#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "registration/obpsdb.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

namespace fs = std::filesystem;

class ObpsdbConcurrencyTest : public ::testing::Test {
 protected:
  // A system root of its own, with the machine identity beside it.
  testsupport::TempSystemRoot root_{"obpsdb-mt", "sysroot"};

  // A machine identity from machine-id.
  ObpsdbOptions Options() const {
    fs::create_directories(root_.folder() + "/identity/etc");
    std::ofstream(root_.folder() + "/identity/etc/machine-id") << "00112233445566778899aabbccddeeff\n";
    ObpsdbOptions options;
    options.identityRoot = root_.folder() + "/identity";
    options.readDataPath = [](std::string*) { return false; };
    return options;
  }
};

// Many writers and first users at once: the lock must make every add land
// and the machine ID be created exactly once.
TEST_F(ObpsdbConcurrencyTest, ParallelAddsAndFirstMachineIdLoseNothing) {
  ObpsdbOptions options = Options();
  const Obpsdb db(options);

  constexpr int kThreads = 4;
  constexpr int kAddsPerThread = 6;
  // Each thread writes only its own element of ids and failures, and neither vector is resized
  // while the threads run, so the slots need no lock.
  std::vector<std::array<std::uint8_t, 16>> ids(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      if (db.GetMachineId(ids[t].data()) != 0) {
        ++failures[t];
      }
      for (int i = 0; i < kAddsPerThread; ++i) {
        std::array<std::uint8_t, 16> server{};
        std::array<std::uint8_t, 16> client{};
        // The two first bytes identify the add: thread 2 storing its entry 5 writes server[0] = 2
        // and client[0] = 5 under the name "c2-5".
        server[0] = static_cast<std::uint8_t>(t);
        client[0] = static_cast<std::uint8_t>(i);
        if (db.AddClient("c" + std::to_string(t) + "-" + std::to_string(i), server.data(), client.data()) !=
            0) {
          ++failures[t];
        }
      }
    });
  }
  // The slots may be read only once every thread has ended.
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
    EXPECT_EQ(ids[t], ids[0]);
  }
  int count = 0;
  ASSERT_EQ(db.GetClientCount(&count), 0u);
  EXPECT_EQ(count, kThreads * kAddsPerThread);
  // A set drops duplicates, so a size of 4 * 6 = 24 means that all 24 pairs are there, each once.
  // The count alone would not notice one entry stored twice in place of another.
  std::set<std::pair<int, int>> seen;
  for (int index = 0; index < count; ++index) {
    std::array<std::uint8_t, 16> server{};
    std::array<std::uint8_t, 16> client{};
    ASSERT_EQ(db.GetClientSecrets(index, server.data(), client.data()), 0u);
    seen.insert({server[0], client[0]});
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kAddsPerThread));
  std::array<std::uint8_t, 16> id{};
  ASSERT_EQ(db.GetMachineId(id.data()), 0u);
  EXPECT_EQ(id, ids[0]);
}

// Readers answered from the decoded file while a writer keeps changing it:
// every answer is a whole entry of some version of the file, and the last
// reads see the last version.
TEST_F(ObpsdbConcurrencyTest, ReadersOfTheDecodedFileDuringWritesSeeWholeEntries) {
  ObpsdbOptions options = Options();
  // Keeps each version at once: the names grow longer, so no two versions
  // of the file have the same size.
  options.settleMs = 0;
  const Obpsdb db(options);
  std::array<std::uint8_t, 16> id{};
  // Creates the server's section before the readers start, so they find a file from their first
  // call on.
  ASSERT_EQ(db.GetMachineId(id.data()), 0u);

  constexpr int kWrites = 8;
  std::atomic<bool> done{false};
  std::vector<int> torn(3, 0);
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        int count = 0;
        // A failed call is simply tried again; only an answer that succeeds with wrong content
        // counts as torn.
        if (db.GetClientCount(&count) != 0) {
          continue;
        }
        for (int index = 0; index < count; ++index) {
          std::array<std::uint8_t, 16> server{};
          std::array<std::uint8_t, 16> client{};
          std::string name;
          // The index may have gone since the count was taken, because the writer also removes
          // clients, so a failure here is ignored. In a good answer the equal first bytes tie both
          // secrets to the same add, and 0xAA and 0xBB show that the two were not swapped.
          if (db.GetClientSecrets(index, server.data(), client.data()) == 0 &&
              (server[0] != client[0] || server[1] != 0xAA || client[1] != 0xBB)) {
            ++torn[r];
          }
          // rfind with position 0 looks only at the start of the name, so this asks whether it
          // begins with "c".
          if (db.GetClientName(index, &name) == 0 && name.rfind('c', 0) != 0) {
            ++torn[r];
          }
        }
      }
    });
  }
  for (int i = 0; i < kWrites; ++i) {
    std::array<std::uint8_t, 16> server{};
    std::array<std::uint8_t, 16> client{};
    server[0] = client[0] = static_cast<std::uint8_t>(i);
    server[1] = 0xAA;
    client[1] = 0xBB;
    const auto name = [](int n) { return "c" + std::string(static_cast<std::size_t>(n) + 1, 'x'); };
    // EXPECT and not ASSERT: an early return would destroy threads that are still joinable, which
    // terminates the program.
    EXPECT_EQ(db.AddClient(name(i), server.data(), client.data()), 0u);
    // Removes the client before the newest at i = 2 and i = 5, so eight adds and two removals
    // leave six clients.
    if (i % 3 == 2) {
      EXPECT_EQ(db.RemoveClient(name(i - 1)), 0u);
    }
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(torn, std::vector<int>(3, 0));
  std::vector<std::string> names;
  ASSERT_EQ(db.ListClients(&names), 0u);
  int count = 0;
  ASSERT_EQ(db.GetClientCount(&count), 0u);
  EXPECT_EQ(count, static_cast<int>(names.size()));
  for (int index = 0; index < count; ++index) {
    std::string name;
    ASSERT_EQ(db.GetClientName(index, &name), 0u);
    EXPECT_EQ(name, names[static_cast<std::size_t>(index)]);
  }
}

}  // namespace
}  // namespace obgw
