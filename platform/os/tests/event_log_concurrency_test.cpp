#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/event_log.h"

namespace obgw {
namespace {

namespace fs = std::filesystem;

// Threads append long lines to one file at once; every line must come out
// whole, none lost, none mixed with another.
TEST(EventLogConcurrency, ConcurrentWritersProduceOnlyWholeLines) {
  char pattern[] = "/tmp/obgw-eventlog-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  threads.reserve(kThreads);
  // The writers roll the file over among themselves (about 27 MB in 4 MB
  // files, none deleted): no line may be torn or lost on the way.
  SetEventFileLimits(4 * 1024 * 1024, 100);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EventRecord event;
      event.source = "obgw";
      event.id = 1001;
      // Far beyond a pipe buffer's atomic size, so only a single write keeps it whole.
      event.message = std::string(6000 + t * 500, static_cast<char>('a' + t));
      event.strings = {event.message};
      for (int i = 0; i < kEvents; ++i) {
        if (!AppendEventJson(dir.string(), event)) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0);
  }

  SetEventFileLimits(kDefaultEventFileMaxBytes, kDefaultEventFilesKept);
  const std::string current = (dir / "obgw.jsonl").string();
  std::vector<std::string> files = RolledEventFiles(current);
  EXPECT_GE(files.size(), 5u);
  files.push_back(current);
  std::map<char, int> perThread;
  std::string line;
  int lines = 0;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    while (std::getline(in, line)) {
      ++lines;
      const std::string tail = "\"message\":\"";
      const auto at = line.rfind(tail);
      ASSERT_NE(at, std::string::npos);
      const char letter = line[at + tail.size()];
      const int t = letter - 'a';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
      const std::string body(6000 + t * 500, letter);
      ASSERT_EQ(line.substr(at + tail.size()), body + "\"}");
      ASSERT_NE(line.find("\"strings\":[\"" + body + "\"]"), std::string::npos);
      ++perThread[letter];
    }
  }
  EXPECT_EQ(lines, kThreads * kEvents);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(perThread[static_cast<char>('a' + t)], kEvents);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace obgw
