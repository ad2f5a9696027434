// Configuration parameters: named values under the one registry key that the
// service command line names. Values found once are cached for the life of
// the process; run-time results are written back under names starting "$".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/file_stamp.h"
#include "common/name_value_list.h"
#include "common/shared_string.h"

namespace obgw {

// How long a check that the hive has not changed holds for names found
// missing: the settings an accepted connection reads (its read limits, mostly
// unset) then cost no file look-up, and an administrator's new value is seen
// within this time.
inline constexpr std::chrono::milliseconds kMissingRecheckInterval{1000};

// What a screen makes of a value as the store first reads it (ConfigStore::SetScreen).
enum class ScreenVerdict {
  kUse,
  // Held as missing: its reader's default applies, nothing is said (an empty text).
  kAsMissing,
  // Held as missing, and the screen's refused is told once.
  kRefused,
};

// Judges each value once, as it enters the cache: so that every reader of a
// parameter, whenever it first reads it, sees either a value that fits or
// none, never a text it would read its own way.
struct ValueScreen {
  // The verdict on a value text (never null) of name. Called without the
  // store's lock; must not read the store.
  std::function<ScreenVerdict(const char* name, const char* text)> judge;
  // Told once per name and store of a value judged kRefused, once it is
  // cached and the lock is released (it may report, reading the store).
  std::function<void(const char* name, const char* text)> refused;
};

class ConfigStore : public NameValueList {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFunction = Clock::time_point (*)();

  // configurationKey is read afresh at every registry access (it belongs to
  // the service object, which fills it after parsing the command line).
  // clock is for tests that step time.
  explicit ConfigStore(const SharedString& configurationKey, ClockFunction clock = &Clock::now)
      : configurationKey_(configurationKey), clock_(clock) {}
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

  // Judges the values read from now on (those already cached stay as they
  // are). Set before other threads read the store; an empty screen judges
  // nothing.
  void SetScreen(ValueScreen screen);

  // One parameter whose held value a re-reading changed (nullopt: missing, or held as missing).
  struct Change {
    std::string name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  // Reads names afresh from the key (a reload), screened as a first reading is, and holds what it finds
  // from now on; answers the names whose held value changed. Texts that earlier get calls answered stay
  // valid (they are kept aside, not freed), so a reader on another thread is never left with a freed text.
  std::vector<Change> Reread(const std::vector<std::string>& names);
  // What the key holds now for name, screened, without changing what the store holds: for telling which
  // settings have changed since they were read. nullopt when missing or held as missing.
  std::optional<std::string> PeekFresh(const char* name);
  // As get, for a parameter that takes a change while the gateway runs, without a reload
  // ("RelayAllowedPorts"): a value found before is read again, and held from then on, once the key path or
  // the hive file has changed since this name's last reading here (the first one reads it again too).
  // That costs a stat at most once per kMissingRecheckInterval. Screened as a first reading is; a refused
  // text is told once, not again while it stays. Texts answered earlier stay valid.
  virtual const char* getCurrent(const char* name);

 private:
  // The configuration key's path and its hive file as they were at a look-up.
  struct HiveStamp {
    std::string keyPath;
    FileStamp file;
    bool operator==(const HiveStamp& other) const = default;
  };
  // False when the hive file cannot be examined (then nothing is assumed).
  bool StampNow(HiveStamp& out) const;

  const SharedString& configurationKey_;
  const ClockFunction clock_;
  std::shared_mutex cacheLock_;
  // Names the registry did not have, as of missingStamp_: asked again only
  // once the key path or the hive file has changed, so that an optional
  // parameter left unset ("AccessEventSource", read for every relayed
  // request) costs at most a stat instead of two hive look-ups. Under
  // cacheLock_.
  std::vector<std::string> missing_;
  HiveStamp missingStamp_;
  // When the hive last matched missingStamp_ (clock_'s nanoseconds); until
  // kMissingRecheckInterval after it, a missing name under the same key path
  // is answered without the stat. Written under either side of cacheLock_.
  std::atomic<std::int64_t> missingCheckedAt_{0};
  bool missingChecked_ = false;  // under cacheLock_: missingCheckedAt_ means something
  std::string loadError_;
  ValueScreen screen_;  // under cacheLock_
  // Texts a re-reading replaced, kept for the readers that may still hold them. Under cacheLock_.
  std::vector<std::unique_ptr<SharedString>> replaced_;
  // The names getCurrent reads: the hive as of their last reading, and when that was last confirmed
  // (clock_'s nanoseconds). Under cacheLock_.
  struct Current {
    std::string name;
    HiveStamp stamp;
    std::int64_t checkedAt = 0;
  };
  std::vector<Current> current_;
  // The text last told refused, per name: getCurrent tells a text once. Under cacheLock_.
  std::vector<std::pair<std::string, std::string>> toldRefused_;

  // Holds fresh (null: missing, or held as missing) for name, keeping a replaced text aside; found: the key
  // has the name. True, with the text held before, when the held value changed. Under cacheLock_.
  bool holdLocked(const std::string& name, const char* fresh, bool found, std::optional<std::string>& before);
  // Notes text as told refused for name (null: name's value is not refused now); false when it was the text
  // last told, or is null. Under cacheLock_.
  bool noteRefusedLocked(const char* name, const char* text);
};

// Scrambled parameters ("MaxClient", "ParleyID", "ParleyPasswd").
bool DecodeScrambledText(const char* text, SharedString& out);
bool DecodeScrambledNumber(const char* text, std::uint32_t& out);

}  // namespace obgw
