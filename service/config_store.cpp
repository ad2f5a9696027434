#include "service/config_store.h"

#include <mutex>

#include "service/registry_key.h"

namespace obgw {

namespace {

// Read by Load; nothing in the system uses their values, but they are in the cache from the start.
constexpr const char* kPreloaded[] = {"Port",      "AccessLog", "ErrorLog",   "ExecAccessName",
                                      "ExecAlias", "ExecRoot",  "HostsAllow", "DocumentRoot"};

}  // namespace

ConfigStore::~ConfigStore() = default;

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
  // Not cached: ask the registry without holding the cache, so that a slow hive read does not stall threads
  // whose values are cached.
  RegistryKey key;
  SharedString text;
  const bool found = key.Open(configurationKey_.get(), true) && key.QueryText(name, text);
  key.Close();

  std::unique_lock<std::shared_mutex> lock(cacheLock_);
  // Another thread may have cached the name meanwhile; its entry stays, since callers hold its text.
  if (found && find(name) == nullptr) {
    set(name, text.get());
  }
  const Node* node = find(name);
  return node == nullptr ? nullptr : node->value.get();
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
