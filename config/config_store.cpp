#include "config/config_store.h"

#include <strings.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "config/registry_key.h"
#include "platform/os/registry_hive.h"

namespace obgw {

namespace {

// Read by Load; nothing in the system uses their values, but they are in the cache from the start.
constexpr const char* kPreloaded[] = {"Port",      "AccessLog", "ErrorLog",   "ExecAccessName",
                                      "ExecAlias", "ExecRoot",  "HostsAllow", "DocumentRoot"};

}  // namespace

ConfigStore::~ConfigStore() = default;

bool ConfigStore::StampNow(HiveStamp& out) const {
  RegistryRoot root{};
  std::string subkey;
  const char* path = configurationKey_.get();
  ResolveRootPrefix(path, RegistryRoot::HKEY_LOCAL_MACHINE, root, subkey);
  if (!FileStamp::Of(RegistryHive(root).FilePath(), &out.file)) {
    return false;
  }
  out.keyPath = path != nullptr ? path : "";
  return true;
}

const char* ConfigStore::get(const char* name) {
  if (name == nullptr) {
    return nullptr;  // would otherwise read the key's default value
  }
  {
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    if (const Node* node = find(name)) {
      return node->value.get();
    }
  }
  const auto isName = [name](const std::string& missing) { return ::strcasecmp(missing.c_str(), name) == 0; };
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  {
    // A missing name within the window of the last check, under the same key path: no file look-up.
    const char* path = configurationKey_.get();
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    if (missingChecked_ &&
        now - missingCheckedAt_.load(std::memory_order_relaxed) <
            std::chrono::nanoseconds(kMissingRecheckInterval).count() &&
        missingStamp_.keyPath == (path != nullptr ? path : "") &&
        std::any_of(missing_.begin(), missing_.end(), isName)) {
      return nullptr;
    }
  }
  HiveStamp stamp;
  const bool stamped = StampNow(stamp);
  if (stamped) {
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    if (stamp == missingStamp_ && std::any_of(missing_.begin(), missing_.end(), isName)) {
      // Nothing changed since: the window starts again.
      missingCheckedAt_.store(now, std::memory_order_relaxed);
      return nullptr;
    }
  }
  // Not cached: ask the registry without holding the cache, so that a slow hive read does not stall threads
  // whose values are cached.
  RegistryKey key;
  SharedString text;
  const bool found = key.Open(configurationKey_.get(), true) && key.QueryText(name, text);
  key.Close();

  ScreenVerdict verdict = ScreenVerdict::kUse;
  ValueScreen screen;
  if (found && text.get() != nullptr) {
    {
      std::shared_lock<std::shared_mutex> lock(cacheLock_);
      screen = screen_;
    }
    if (screen.judge) {
      verdict = screen.judge(name, text.get());
    }
  }

  std::unique_lock<std::shared_mutex> lock(cacheLock_);
  // Another thread may have cached the name meanwhile; its entry stays, since callers hold its text.
  bool cached = false;
  if (found && find(name) == nullptr) {
    set(name, verdict == ScreenVerdict::kUse ? text.get() : nullptr);
    cached = true;
  }
  if (!found && stamped) {
    // Taken before the read: a change made meanwhile shows as a new stamp.
    if (!(stamp == missingStamp_)) {
      missing_.clear();
      missingStamp_ = stamp;
    }
    missingCheckedAt_.store(now, std::memory_order_relaxed);
    missingChecked_ = true;
    if (std::none_of(missing_.begin(), missing_.end(), isName)) {
      missing_.emplace_back(name);
    }
  }
  const Node* node = find(name);
  const char* value = node == nullptr ? nullptr : node->value.get();
  if (cached && verdict == ScreenVerdict::kRefused) {
    (void)noteRefusedLocked(name, text.get());
  }
  lock.unlock();
  // Only the thread that cached the value tells of it: once per name.
  if (cached && verdict == ScreenVerdict::kRefused && screen.refused) {
    screen.refused(name, text.get());
  }
  return value;
}

void ConfigStore::SetScreen(ValueScreen screen) {
  std::unique_lock<std::shared_mutex> lock(cacheLock_);
  screen_ = std::move(screen);
}

std::optional<std::string> ConfigStore::PeekFresh(const char* name) {
  RegistryKey key;
  SharedString text;
  const bool found = name != nullptr && key.Open(configurationKey_.get(), true) && key.QueryText(name, text);
  key.Close();
  if (!found || text.get() == nullptr) {
    return std::nullopt;
  }
  ValueScreen screen;
  {
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    screen = screen_;
  }
  if (screen.judge && screen.judge(name, text.get()) != ScreenVerdict::kUse) {
    return std::nullopt;
  }
  return std::string(text.get());
}

bool ConfigStore::holdLocked(const std::string& name, const char* fresh, bool found,
                             std::optional<std::string>& before) {
  Node* node = find(name.c_str());
  if (node != nullptr && node->value.get() != nullptr) {
    before = node->value.get();
  }
  const bool same = before.has_value() ? fresh != nullptr && *before == fresh : fresh == nullptr;
  if (!same) {
    if (node == nullptr) {
      set(name.c_str(), fresh);
    } else {
      // Readers may hold the old text: keep it aside instead of freeing it.
      replaced_.push_back(std::make_unique<SharedString>(std::move(node->value)));
      node->value.assign(fresh);
    }
  } else if (node == nullptr && found) {
    set(name.c_str(), fresh);
  }
  // A name found now is no longer missing; one gone is found missing by the next get.
  const auto isName = [&name](const std::string& missing) {
    return ::strcasecmp(missing.c_str(), name.c_str()) == 0;
  };
  missing_.erase(std::remove_if(missing_.begin(), missing_.end(), isName), missing_.end());
  return !same;
}

bool ConfigStore::noteRefusedLocked(const char* name, const char* text) {
  const auto told = std::find_if(toldRefused_.begin(), toldRefused_.end(), [name](const auto& entry) {
    return ::strcasecmp(entry.first.c_str(), name) == 0;
  });
  if (text == nullptr) {
    if (told != toldRefused_.end()) {
      toldRefused_.erase(told);
    }
    return false;
  }
  if (told == toldRefused_.end()) {
    toldRefused_.emplace_back(name, text);
    return true;
  }
  if (told->second == text) {
    return false;
  }
  told->second = text;
  return true;
}

std::vector<ConfigStore::Change> ConfigStore::Reread(const std::vector<std::string>& names) {
  std::vector<Change> changes;
  ValueScreen screen;
  {
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    screen = screen_;
  }
  for (const std::string& name : names) {
    RegistryKey key;
    SharedString text;
    const bool found = key.Open(configurationKey_.get(), true) && key.QueryText(name.c_str(), text);
    key.Close();
    ScreenVerdict verdict = ScreenVerdict::kUse;
    if (found && text.get() != nullptr && screen.judge) {
      verdict = screen.judge(name.c_str(), text.get());
    }
    const char* fresh = found && verdict == ScreenVerdict::kUse ? text.get() : nullptr;
    {
      std::unique_lock<std::shared_mutex> lock(cacheLock_);
      std::optional<std::string> before;
      if (holdLocked(name, fresh, found, before)) {
        changes.push_back(
            {name, before, fresh != nullptr ? std::optional<std::string>(fresh) : std::nullopt});
      }
      (void)noteRefusedLocked(name.c_str(),
                              found && verdict == ScreenVerdict::kRefused ? text.get() : nullptr);
    }
    // A refused value is told at each reading the administrator asked for.
    if (found && verdict == ScreenVerdict::kRefused && screen.refused) {
      screen.refused(name.c_str(), text.get());
    }
  }
  return changes;
}

const char* ConfigStore::getCurrent(const char* name) {
  if (name == nullptr) {
    return nullptr;
  }
  const auto isName = [name](const Current& entry) { return ::strcasecmp(entry.name.c_str(), name) == 0; };
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_().time_since_epoch()).count();
  const std::int64_t window = std::chrono::nanoseconds(kMissingRecheckInterval).count();
  {
    const char* path = configurationKey_.get();
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    const auto entry = std::find_if(current_.begin(), current_.end(), isName);
    if (entry != current_.end() && now - entry->checkedAt < window &&
        entry->stamp.keyPath == (path != nullptr ? path : "")) {
      lock.unlock();
      return get(name);
    }
  }
  HiveStamp stamp;
  if (!StampNow(stamp)) {
    return get(name);  // nothing can be told about the hive: what is held stands
  }
  {
    std::unique_lock<std::shared_mutex> lock(cacheLock_);
    const auto entry = std::find_if(current_.begin(), current_.end(), isName);
    if (entry != current_.end() && entry->stamp == stamp) {
      entry->checkedAt = now;
      lock.unlock();
      return get(name);
    }
  }
  // Changed since (or never read here): read it afresh, without holding the cache.
  RegistryKey key;
  SharedString text;
  const bool found = key.Open(configurationKey_.get(), true) && key.QueryText(name, text);
  key.Close();
  ValueScreen screen;
  {
    std::shared_lock<std::shared_mutex> lock(cacheLock_);
    screen = screen_;
  }
  ScreenVerdict verdict = ScreenVerdict::kUse;
  if (found && text.get() != nullptr && screen.judge) {
    verdict = screen.judge(name, text.get());
  }
  const char* fresh = found && verdict == ScreenVerdict::kUse ? text.get() : nullptr;
  std::unique_lock<std::shared_mutex> lock(cacheLock_);
  std::optional<std::string> before;
  (void)holdLocked(name, fresh, found, before);
  const bool tell =
      noteRefusedLocked(name, found && verdict == ScreenVerdict::kRefused ? text.get() : nullptr);
  auto entry = std::find_if(current_.begin(), current_.end(), isName);
  if (entry == current_.end()) {
    entry = current_.insert(current_.end(), Current{name, {}, 0});
  }
  // Taken before the read: a change made meanwhile shows as a new stamp.
  entry->stamp = stamp;
  entry->checkedAt = now;
  const Node* node = find(name);
  const char* value = node == nullptr ? nullptr : node->value.get();
  lock.unlock();
  if (tell && screen.refused) {
    screen.refused(name, text.get());
  }
  return value;
}

bool ConfigStore::Load() {
  RegistryKey key;
  if (!key.Open(configurationKey_.get(), true)) {
    loadError_ = key.LastError();
    return false;
  }
  loadError_.clear();
  for (const char* name : kPreloaded) {
    SharedString text;
    if (!key.QueryText(name, text)) {
      continue;
    }
    std::unique_lock<std::shared_mutex> lock(cacheLock_);
    if (find(name) == nullptr) {
      set(name, text.get());
    }
  }
  key.Close();
  return true;
}

bool ConfigStore::SetText(const char* name, const char* text) {
  RegistryKey key;
  return key.Open(configurationKey_.get(), false) && key.SetText(name, text);
}

bool ConfigStore::SetNumber(const char* name, std::uint32_t number) {
  RegistryKey key;
  return key.Open(configurationKey_.get(), false) && key.SetNumber(name, number);
}

}  // namespace obgw
