/*
 * Lets code that takes a ConfigStore read settings from a public map, which a test may change
 * between calls.
 */
#pragma once

// Settings for tests: answers parameters from a map; no registry behind it.

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "common/shared_string.h"
#include "config/config_store.h"

namespace obgw::testsupport {

class MapConfig : public ConfigStore {
 public:
  MapConfig() : ConfigStore(key_) {}
  MapConfig(std::initializer_list<std::pair<const std::string, std::string>> initial)
      : ConfigStore(key_), values(initial) {}
  const char* get(const char* name) override {
    const auto it = values.find(name);
    // The text belongs to the map entry: changing or erasing that entry invalidates the pointer.
    return it == values.end() ? nullptr : it->second.c_str();
  }
  const char* getCurrent(const char* name) override { return get(name); }
  std::map<std::string, std::string> values;

 private:
  // Static, so that it exists before the base constructor receives it.
  static inline const SharedString key_{"HKEY_LOCAL_MACHINE\\Software\\obgw-test"};
};

}  // namespace obgw::testsupport
