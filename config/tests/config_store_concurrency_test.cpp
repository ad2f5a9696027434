// Connection threads reading a value that follows the key (getCurrent) while the administrator changes it:
// every text a reader got stays readable and is one the key held, and the last change is taken.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "platform/os/registry_hive.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

// Atomic because the reader threads read the clock through the store while the test thread steps
// it.
std::atomic<std::int64_t> g_steppedMs{0};
ConfigStore::Clock::time_point SteppedNow() {
  return ConfigStore::Clock::time_point(std::chrono::milliseconds(g_steppedMs.load()));
}

void PutText(const std::string& text) {
  RegistryValue value{"RelayAllowedPorts", REG_SZ, {}};
  value.data.assign(text.begin(), text.end());
  value.data.push_back(0);
  std::string error;
  ASSERT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE).SetValue("Software\\Gw", value, true, error),
            RegStatus::kOk)
      << error;
}

TEST(ConfigStoreConcurrency, ReadersOfAValueThatFollowsTheKeyWhileItChanges) {
  const testsupport::TempSystemRoot root("config-race");
  constexpr int kChanges = 30;
  // Stored before any reader starts, so no read can find the value missing; the null check at the
  // end relies on this.
  PutText("v0");
  const SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path, &SteppedNow);

  std::atomic<bool> done{false};
  // One list per thread, sized up front: each reader appends to its own without a lock, and the
  // references stay valid.
  std::vector<std::vector<const char*>> got(4);
  std::vector<std::thread> readers;
  for (auto& mine : got) {
    readers.emplace_back([&config, &done, &mine] {
      while (!done.load()) {
        mine.push_back(config.getCurrent("RelayAllowedPorts"));
        mine.push_back(config.get("RelayAllowedPorts"));
      }
    });
  }
  for (int i = 1; i <= kChanges; ++i) {
    PutText("v" + std::to_string(i));
    // Steps past the recheck window, within which getCurrent would keep its last look and miss the
    // change.
    g_steppedMs += 2 * kMissingRecheckInterval.count();
    // The stepped clock ignores real time; this pause only lets readers run between changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done.store(true);
  for (auto& thread : readers) {
    thread.join();
  }

  std::set<std::string> written;
  for (int i = 0; i <= kChanges; ++i) {
    written.insert("v" + std::to_string(i));
  }
  for (const auto& mine : got) {
    // The pointers are followed only now, after all 30 changes, so a text freed when its value was
    // replaced would show here.
    for (const char* text : mine) {
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(written.count(text), 1U) << text;
    }
  }
  // The last step came after "v30" was stored, so this read must give it even if no reader did.
  EXPECT_STREQ(config.getCurrent("RelayAllowedPorts"), ("v" + std::to_string(kChanges)).c_str());
}

}  // namespace
}  // namespace obgw
