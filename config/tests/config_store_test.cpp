#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.h"
#include "config/registry_key.h"
#include "testsupport/temp_system_root.h"

namespace obgw {
namespace {

// A clock the tests step by hand, for the window in which a missing name is
// not looked up again.
std::atomic<std::int64_t> g_steppedMs{0};
// Passed to a store in place of the real clock. The counter is not reset between tests, so they
// rely on the steps they make and not on its absolute value.
ConfigStore::Clock::time_point SteppedNow() {
  return ConfigStore::Clock::time_point(std::chrono::milliseconds(g_steppedMs.load()));
}
// Steps by exactly the interval, which is already enough for a new lookup.
void StepPastTheWindow() { g_steppedMs += kMissingRecheckInterval.count(); }

// Each test gets a system root of its own.
class ConfigTest : public ::testing::Test {
 protected:
  testsupport::TempSystemRoot root_{"config"};

  // Writes a value through the hive directly, creating the key.
  void Put(RegistryRoot root, const char* subkey, const RegistryValue& value) {
    std::string error;
    // A failed ASSERT leaves only this helper, not the test that called it. The true has the hive
    // create the key when it is missing.
    ASSERT_EQ(RegistryHive(root).SetValue(subkey, value, true, error), RegStatus::kOk) << error;
  }
  void PutText(const char* name, const char* text) {
    RegistryValue value{name, REG_SZ, {}};
    // The extra byte copies the terminating NUL, so "" is stored as one zero byte and not as empty
    // data.
    value.data.assign(text, text + std::strlen(text) + 1);
    Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", value);
  }
};

TEST(RootPrefixes, ExactCaseFirstMatch) {
  const struct {
    const char* path;
    RegistryRoot root;
    const char* subkey;
  } cases[] = {
      {"HKEY_CURRENT_USER\\Software\\Gw", RegistryRoot::HKEY_CURRENT_USER, "Software\\Gw"},
      {"hkey_current_user\\software\\gw", RegistryRoot::HKEY_LOCAL_MACHINE,
       "hkey_current_user\\software\\gw"},
      {"HKEY_CLASSES_ROOT\\A", RegistryRoot::HKEY_CLASSES_ROOT, "A"},
      {"HKEY_CURRENT_CONFIG\\A", RegistryRoot::HKEY_CURRENT_CONFIG, "A"},
      {"HKEY_USERS\\A\\B", RegistryRoot::HKEY_USERS, "A\\B"},
      {"HKEY_LOCAL_MACHINE\\Software", RegistryRoot::HKEY_LOCAL_MACHINE, "Software"},
      {"HKEY_USERS", RegistryRoot::HKEY_LOCAL_MACHINE, "HKEY_USERS"},  // no "\": not a prefix
      {"Software\\Gw", RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw"},
      {"HKCU\\Software", RegistryRoot::HKEY_LOCAL_MACHINE, "HKCU\\Software"},
  };
  for (const auto& c : cases) {
    // Starts at a root that the default-root cases do not expect, so a call that failed to set it
    // would show up there.
    RegistryRoot root = RegistryRoot::HKEY_USERS;
    std::string subkey;
    ResolveRootPrefix(c.path, RegistryRoot::HKEY_LOCAL_MACHINE, root, subkey);
    EXPECT_EQ(root, c.root) << c.path;
    EXPECT_EQ(subkey, c.subkey) << c.path;
  }
  // The fallback is the root the caller passes, not always HKEY_LOCAL_MACHINE.
  RegistryRoot root{};
  std::string subkey;
  ResolveRootPrefix("Software", RegistryRoot::HKEY_CURRENT_USER, root, subkey);
  EXPECT_EQ(root, RegistryRoot::HKEY_CURRENT_USER);
}

// Both hives hold the same value name with different texts, so the answer tells which root was
// used. The lower-case path matches no prefix and is a literal subkey of HKEY_LOCAL_MACHINE.
TEST_F(ConfigTest, KeyIsOpenedUnderTheRootItsPrefixNames) {
  Put(RegistryRoot::HKEY_CURRENT_USER, "Software\\Gw", {"EventSource", REG_SZ, {'u', 0}});
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "hkey_current_user\\software\\gw", {"EventSource", REG_SZ, {'m', 0}});
  SharedString upper("HKEY_CURRENT_USER\\Software\\Gw");
  SharedString lower("hkey_current_user\\software\\gw");
  ConfigStore user(upper);
  ConfigStore machine(lower);
  EXPECT_STREQ(user.get("EventSource"), "u");
  EXPECT_STREQ(machine.get("EventSource"), "m");
}

TEST_F(ConfigTest, ValueTextsByType) {
  PutText("Sz", "text");
  PutText("Blank", "");
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", {"Dword", REG_DWORD, {80, 0, 0, 0}});
  // All bits set tells unsigned from signed: a signed reading would give "-1".
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", {"Big", REG_DWORD, {0xff, 0xff, 0xff, 0xff}});
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", {"Multi", REG_MULTI_SZ, {'a', 'b', 0, 'c', 0, 0}});
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", {"Expand", REG_EXPAND_SZ, {'%', 'X', '%', 0}});
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", {"NoNul", REG_SZ, {'a', 'b'}});
  // The bytes would read as "42", so a null answer shows that the type decides and not the
  // content.
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", {"Binary", REG_BINARY, {'4', '2', 0}});
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Gw", {"Quad", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}});

  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path);
  EXPECT_STREQ(config.get("Sz"), "text");
  EXPECT_STREQ(config.get("sz"), "text");  // the registry ignores case; the cache holds both spellings
  // A stored empty text must be told apart from a missing value, which gives null.
  ASSERT_NE(config.get("Blank"), nullptr);
  EXPECT_STREQ(config.get("Blank"), "");
  EXPECT_STREQ(config.get("Dword"), "80");
  EXPECT_STREQ(config.get("Big"), "4294967295");
  EXPECT_STREQ(config.get("Multi"), "ab");
  EXPECT_STREQ(config.get("Expand"), "%X%");
  EXPECT_STREQ(config.get("NoNul"), "ab");
  EXPECT_EQ(config.get("Binary"), nullptr);
  EXPECT_EQ(config.get("Quad"), nullptr);
  EXPECT_EQ(config.get("Missing"), nullptr);

  // A value of an unsupported type counts as found: it is not looked up again.
  PutText("Binary", "now text");
  EXPECT_EQ(config.get("Binary"), nullptr);
}

TEST_F(ConfigTest, MissingIsLookedUpAgainFoundIsKept) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path, &SteppedNow);
  // Three stages of missing follow: no key, then a key without this value, then the value itself.
  // The clock is stepped before each new lookup, as the last miss would still hold otherwise.
  EXPECT_EQ(config.get("SessionTimeout"), nullptr);  // no key at all yet
  PutText("Other", "x");
  StepPastTheWindow();
  EXPECT_EQ(config.get("SessionTimeout"), nullptr);
  PutText("SessionTimeout", "30");
  StepPastTheWindow();
  const char* first = config.get("SessionTimeout");
  EXPECT_STREQ(first, "30");
  PutText("SessionTimeout", "60");
  std::string error;
  // Removes the whole key after the value was changed to "60", so a fresh lookup could not produce
  // "30".
  ASSERT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE).DeleteKey("Software", error), RegStatus::kOk);
  // Compares pointers: the same entry is returned, not an equal copy.
  EXPECT_EQ(config.get("SessionTimeout"), first);
  EXPECT_STREQ(first, "30");
}

TEST_F(ConfigTest, AMissingNameSetLaterIsSeenOnceTheWindowHasPassed) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path, &SteppedNow);
  PutText("Other", "x");
  const char* names[] = {"FirstReadTimeout", "IdleTimeout"};
  for (const char* name : names) {
    EXPECT_EQ(config.get(name), nullptr) << name;
  }
  PutText("FirstReadTimeout", "5");
  PutText("IdleTimeout", "7");
  // Stops one millisecond short of the interval; the single step further down reaches it exactly,
  // so the two checks pin the boundary.
  g_steppedMs += kMissingRecheckInterval.count() - 1;
  for (const char* name : names) {
    EXPECT_EQ(config.get(name), nullptr) << name << ": within the window the last check holds";
  }
  g_steppedMs += 1;
  EXPECT_STREQ(config.get("FirstReadTimeout"), "5");
  EXPECT_STREQ(config.get("IdleTimeout"), "7");
}

// The clock is never stepped here. The old key gets a value "3" as well, so the answer "9" can
// only come from the new path.
TEST_F(ConfigTest, WithinTheWindowAnotherKeyPathIsReadAtOnce) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path, &SteppedNow);
  PutText("Other", "x");
  EXPECT_EQ(config.get("SendTimeout"), nullptr);
  Put(RegistryRoot::HKEY_LOCAL_MACHINE, "Software\\Other", {"SendTimeout", REG_SZ, {'9', 0}});
  PutText("SendTimeout", "3");
  path.assign("HKEY_LOCAL_MACHINE\\Software\\Other");
  EXPECT_STREQ(config.get("SendTimeout"), "9") << "a new key path is no part of the last check";
}

TEST_F(ConfigTest, KeyPathIsReadAfreshAtEveryAccess) {
  SharedString path;
  ConfigStore config(path);
  PutText("EventSource", "gw");
  EXPECT_TRUE(config.Load());  // the empty path opens the root of HKEY_LOCAL_MACHINE, which has no values
  EXPECT_EQ(config.get("EventSource"), nullptr);
  path.assign("Software\\Gw");
  // The miss under the empty path does not hold back this lookup, although no time was stepped.
  EXPECT_STREQ(config.get("EventSource"), "gw");
}

TEST_F(ConfigTest, LoadPreloadsEightNamesAndNeedsTheKey) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path);
  // The key does not exist yet. The same store loads successfully further down, so a failed Load
  // is not final.
  EXPECT_FALSE(config.Load());
  EXPECT_NE(config.LoadError().find("key not found: HKEY_LOCAL_MACHINE\\Software\\Gw"), std::string::npos)
      << config.LoadError();
  EXPECT_EQ(config.get(nullptr), nullptr);
  // The first eight names are those Load caches; "EventSource" is the ninth, there to show what
  // happens to a name that is not preloaded.
  const char* names[] = {"Port",     "AccessLog",  "ErrorLog",     "ExecAccessName", "ExecAlias",
                         "ExecRoot", "HostsAllow", "DocumentRoot", "EventSource"};
  for (const char* name : names) {
    PutText(name, "before");
  }
  ASSERT_TRUE(config.Load());
  // Changes every value after Load, so "before" can only come from the cache and "after" only from
  // a new read.
  for (const char* name : names) {
    PutText(name, "after");
  }
  for (const char* name : names) {
    // The eight were cached by Load; "EventSource" is read now.
    EXPECT_STREQ(config.get(name), std::string(name) == "EventSource" ? "after" : "before") << name;
  }
}

TEST_F(ConfigTest, WritesGoToTheKeyNotTheCacheAndNeverCreateIt) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path);
  // Both writes are tried before any key exists; the hive is then asked directly, to show that
  // they did not create one.
  EXPECT_FALSE(config.SetText("$ExternalIPAddress", "192.0.2.1"));
  EXPECT_FALSE(config.SetNumber("$ExternalPort", 59392));
  std::string error;
  EXPECT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE).KeyExists("Software\\Gw", error),
            RegStatus::kNotFound);

  PutText("EventSource", "gw");
  PutText("$ExternalPort", "old");
  // This read puts "old" in the cache, which the later check needs: the write must change the key
  // and leave the cached entry alone.
  EXPECT_STREQ(config.get("$ExternalPort"), "old");
  ASSERT_TRUE(config.SetText("$ExternalIPAddress", "192.0.2.1"));
  ASSERT_TRUE(config.SetNumber("$ExternalPort", 59392));
  EXPECT_STREQ(config.get("$ExternalPort"), "old");

  // Reads through the hive, since the store would still answer from its cache.
  RegistryValue value;
  ASSERT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE)
                .QueryValue("Software\\Gw", "$ExternalPort", value, error),
            RegStatus::kOk);
  // 59392 is 0xE800, stored low byte first. The value was planted as REG_SZ, so the write replaces
  // the type along with the data.
  EXPECT_EQ(value, (RegistryValue{"$ExternalPort", REG_DWORD, {0x00, 0xe8, 0, 0}}));
  ASSERT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE)
                .QueryValue("Software\\Gw", "$ExternalIPAddress", value, error),
            RegStatus::kOk);
  EXPECT_EQ(value.type, REG_SZ);
  // The NUL is appended as a character because one written inside the literal would end the string
  // there.
  EXPECT_EQ(std::string(value.data.begin(), value.data.end()), std::string("192.0.2.1") + '\0');
}

TEST_F(ConfigTest, ReadOnlyKeyRefusesWrites) {
  PutText("A", "x");
  RegistryKey key;
  // The path has no root prefix, so it falls to the default HKEY_LOCAL_MACHINE, where PutText
  // writes.
  ASSERT_TRUE(key.Open("Software\\Gw", true));
  EXPECT_FALSE(key.SetText("A", "y"));
  EXPECT_EQ(key.LastStatus(), RegStatus::kAccessDenied);
  // Starts with old text to show that a failed query empties the output and does not leave the
  // earlier value in it.
  SharedString text("stale");
  EXPECT_FALSE(key.QueryText("Missing", text));
  EXPECT_EQ(text.get(), nullptr);
  key.Close();
  EXPECT_FALSE(key.QueryText("A", text));
  EXPECT_FALSE(key.Open("Software\\Nothing", true));
  EXPECT_FALSE(key.IsOpen());
}

// Every thread gets the same, never-replaced entry, whether it found the name first or not.
TEST_F(ConfigTest, ConcurrentGetsShareOneEntry) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path);
  PutText("EventSource", "gw");
  for (int i = 0; i < 8; ++i) {
    PutText(("P" + std::to_string(i)).c_str(), std::to_string(i).c_str());
  }
  // Sized before the threads start, so each thread fills only its own element and the outer vector
  // never moves.
  std::vector<std::vector<const char*>> seen(6);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The index is captured by value because the loop changes it; config and seen are shared by
    // reference and outlive the threads, which are joined below.
    threads.emplace_back([&config, &seen, t] {
      for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 8; ++i) {
          const std::string name = "P" + std::to_string(i);
          const char* value = config.get(name.c_str());
          // The first round records the pointers while the threads may still race to fill the
          // cache; the later rounds must get the very same pointers.
          if (round == 0) {
            seen[t].push_back(value);
          } else {
            EXPECT_EQ(value, seen[t][static_cast<std::size_t>(i)]);
          }
        }
        // Repeated misses run alongside the hits, so both kinds of lookup overlap across the
        // threads.
        EXPECT_EQ(config.get("Missing"), nullptr);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // Compares pointers element by element, so every thread must have been given the same entry,
    // not just equal text.
    EXPECT_EQ(seen[t], seen[0]);
  }
  EXPECT_STREQ(seen[0][3], "3");
}

// A screen sees each value once, as it enters the cache: a refused one reads as missing from then on and is
// told once, however many threads first read it at the same time; values cached before it stay as read.
TEST_F(ConfigTest, AScreenedValueIsJudgedOnceAndAMisfitReadsAsMissing) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path);
  PutText("Early", "bad");
  PutText("Port1", "bad");
  PutText("Port2", "");
  PutText("Port3", "59400");
  EXPECT_STREQ(config.get("Early"), "bad");
  std::atomic<int> judged{0};
  std::mutex lock;
  std::vector<std::string> refused;
  config.SetScreen({[&judged](const char* /*name*/, const char* text) {
                      ++judged;
                      if (std::strcmp(text, "bad") == 0) {
                        return ScreenVerdict::kRefused;
                      }
                      return *text == '\0' ? ScreenVerdict::kAsMissing : ScreenVerdict::kUse;
                    },
                    [&](const char* name, const char* text) {
                      // It may read the store (a report reads "EventSource").
                      (void)config.get("Port3");
                      const std::lock_guard<std::mutex> guard(lock);
                      refused.push_back(std::string(name) + "=" + text);
                    }});
  std::vector<std::thread> threads;
  threads.reserve(6);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&config] {
      for (int round = 0; round < 10; ++round) {
        EXPECT_EQ(config.get("Port1"), nullptr);
        EXPECT_EQ(config.get("Port2"), nullptr);
        EXPECT_STREQ(config.get("Port3"), "59400");
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(refused, std::vector<std::string>{"Port1=bad"});
  EXPECT_STREQ(config.get("Early"), "bad");
  EXPECT_GE(judged.load(), 3);
  // Fixed in the registry, it stays refused for the life of the store, as any value read once stays.
  PutText("Port1", "59401");
  EXPECT_EQ(config.get("Port1"), nullptr);
}

// A reload reads the named values afresh: the changed ones are answered with their old and new reading, a
// refused one reads as missing again and is told, a removed one reads as missing, and a text handed out
// before the re-reading is still readable afterwards (a connection thread may hold it).
TEST_F(ConfigTest, ARereadTakesTheKeysValuesAndKeepsOldTextsReadable) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path);
  PutText("Ports", "8200");
  PutText("Same", "1");
  PutText("Gone", "x");
  std::vector<std::string> refused;
  config.SetScreen({[](const char* /*name*/, const char* text) {
                      return std::strcmp(text, "bad") == 0 ? ScreenVerdict::kRefused : ScreenVerdict::kUse;
                    },
                    [&refused](const char* name, const char* text) {
                      refused.push_back(std::string(name) + "=" + text);
                    }});
  const char* held = config.get("Ports");
  ASSERT_STREQ(held, "8200");
  EXPECT_STREQ(config.get("Same"), "1");
  EXPECT_STREQ(config.get("Gone"), "x");
  EXPECT_EQ(config.get("Later"), nullptr);
  PutText("Ports", "8200,9000");
  PutText("Later", "bad");
  std::string error;
  ASSERT_EQ(RegistryHive(RegistryRoot::HKEY_LOCAL_MACHINE).DeleteValue("Software\\Gw", "Gone", error),
            RegStatus::kOk)
      << error;
  // Not re-read: what was read stays.
  EXPECT_STREQ(config.get("Ports"), "8200");

  const std::vector<ConfigStore::Change> changes = config.Reread({"Ports", "Same", "Gone", "Later", "Never"});
  ASSERT_EQ(changes.size(), 2U);
  EXPECT_EQ(changes[0].name, "Ports");
  EXPECT_EQ(changes[0].before, std::optional<std::string>("8200"));
  EXPECT_EQ(changes[0].after, std::optional<std::string>("8200,9000"));
  EXPECT_EQ(changes[1].name, "Gone");
  EXPECT_EQ(changes[1].before, std::optional<std::string>("x"));
  EXPECT_EQ(changes[1].after, std::nullopt);
  EXPECT_STREQ(config.get("Ports"), "8200,9000");
  EXPECT_EQ(config.get("Gone"), nullptr);
  EXPECT_EQ(config.get("Later"), nullptr);
  EXPECT_EQ(refused, std::vector<std::string>{"Later=bad"});
  EXPECT_STREQ(held, "8200");

  // Fixed in the registry, the next re-reading takes it.
  PutText("Later", "7");
  const std::vector<ConfigStore::Change> again = config.Reread({"Later"});
  ASSERT_EQ(again.size(), 1U);
  EXPECT_EQ(again[0].before, std::nullopt);
  EXPECT_STREQ(config.get("Later"), "7");
  EXPECT_EQ(config.PeekFresh("Later"), std::optional<std::string>("7"));
  PutText("Later", "bad");
  EXPECT_EQ(config.PeekFresh("Later"), std::nullopt);
  EXPECT_STREQ(config.get("Later"), "7");
}

// A value read by getCurrent follows the key: read again once the hive has changed and the window has
// passed, held from then on (get answers it too), texts handed out before stay readable, and a refused
// text is told once however often the hive changes around it.
TEST_F(ConfigTest, GetCurrentFollowsAChangedValueAndTellsARefusedTextOnce) {
  SharedString path("HKEY_LOCAL_MACHINE\\Software\\Gw");
  ConfigStore config(path, &SteppedNow);
  std::vector<std::string> refused;
  config.SetScreen({[](const char* /*name*/, const char* text) {
                      return std::strcmp(text, "bad") == 0 ? ScreenVerdict::kRefused : ScreenVerdict::kUse;
                    },
                    [&refused](const char* name, const char* text) {
                      refused.push_back(std::string(name) + "=" + text);
                    }});
  PutText("Ports", "8200");
  const char* first = config.get("Ports");
  ASSERT_STREQ(first, "8200");
  PutText("Ports", "9000");
  EXPECT_STREQ(config.get("Ports"), "8200") << "get holds what it read";
  EXPECT_STREQ(config.getCurrent("Ports"), "9000") << "the first getCurrent reads the key";
  EXPECT_STREQ(config.get("Ports"), "9000");

  const struct {
    const char* stored;  // null: the hive changes elsewhere
    bool pastTheWindow;
    const char* expected;  // null: missing or refused
    const char* told;      // null: nothing told
  } steps[] = {
      {"9100", false, "9000", nullptr},  // within the window the last look holds
      {nullptr, true, "9100", nullptr},
      {"bad", true, nullptr, "Ports=bad"},
      {nullptr, true, nullptr, nullptr},  // another value changes the hive: the same text is not told again
      {"8200", true, "8200", nullptr},
      {"bad", true, nullptr, "Ports=bad"},  // told again once it came back after another value
  };
  for (const auto& step : steps) {
    refused.clear();
    if (step.stored != nullptr) {
      PutText("Ports", step.stored);
    } else {
      PutText("Other", std::to_string(g_steppedMs.load()).c_str());
    }
    if (step.pastTheWindow) {
      StepPastTheWindow();
    }
    const char* current = config.getCurrent("Ports");
    if (step.expected == nullptr) {
      EXPECT_EQ(current, nullptr) << (step.stored != nullptr ? step.stored : "(other)");
    } else {
      EXPECT_STREQ(current, step.expected) << (step.stored != nullptr ? step.stored : "(other)");
    }
    EXPECT_EQ(refused,
              step.told != nullptr ? std::vector<std::string>{step.told} : std::vector<std::string>{})
        << (step.stored != nullptr ? step.stored : "(other)");
  }
  EXPECT_STREQ(first, "8200");
  // A reload finds nothing to take that getCurrent took already.
  PutText("Ports", "7000");
  StepPastTheWindow();
  EXPECT_STREQ(config.getCurrent("Ports"), "7000");
  EXPECT_TRUE(config.Reread({"Ports"}).empty());
}

}  // namespace
}  // namespace obgw
