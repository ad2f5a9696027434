// Configuration parameters: named values under the one registry key that the
// service command line names. Values found once are cached for the life of
// the process; run-time results are written back under names starting "$".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/name_value_list.h"
#include "common/shared_string.h"

namespace obgw {

class ConfigStore : public NameValueList {
 public:
  // configurationKey is read afresh at every registry access (it belongs to
  // the service object, which fills it after parsing the command line).
  explicit ConfigStore(const SharedString& configurationKey) : configurationKey_(configurationKey) {}
  ~ConfigStore() override;

  // The value text, or null when missing or of an unsupported type. The
  // pointer stays valid for the life of the store. Safe from any thread.
  const char* get(const char* name) override;

  // Opens the key read-only and preloads eight parameters; false when the key
  // cannot be opened.
  bool Load();
  // Why the last Load failed ("" after a success): a missing key, or the hive file and line that cannot be
  // parsed. For the message of whoever calls Load.
  const std::string& LoadError() const { return loadError_; }
  // Write REG_SZ / REG_DWORD values under the key; the cache is not touched.
  bool SetText(const char* name, const char* text);
  bool SetNumber(const char* name, std::uint32_t number);

  const SharedString& ConfigurationKey() const { return configurationKey_; }

 private:
  // The configuration key's path and its hive file as they were at a look-up.
  struct HiveStamp {
    std::string keyPath;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const HiveStamp& other) const;
  };
  // False when the hive file cannot be examined (then nothing is assumed).
  bool StampNow(HiveStamp& out) const;

  const SharedString& configurationKey_;
  std::shared_mutex cacheLock_;
  // Names the registry did not have, as of missingStamp_: asked again only
  // once the key path or the hive file has changed, so that an optional
  // parameter left unset ("AccessEventSource", read for every relayed
  // request) costs a stat instead of two hive look-ups. Under cacheLock_.
  std::vector<std::string> missing_;
  HiveStamp missingStamp_;
  std::string loadError_;
};

// Scrambled parameters ("MaxClient", "ParleyID", "ParleyPasswd").
bool DecodeScrambledText(const char* text, SharedString& out);
bool DecodeScrambledNumber(const char* text, std::uint32_t& out);

}  // namespace obgw
