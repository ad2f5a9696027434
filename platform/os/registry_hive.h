// The registry stand-in: one hive file per root, $OBGW_SYSROOT/registry/<ROOT>.reg, kept in the text form of
// .reg files. Key and value names compare without regard to ASCII letter case and keep the case they were
// first written in. Every operation is one transaction on the file: readers hold a shared flock on
// <ROOT>.lock, writers an exclusive one while they re-read, change and atomically replace the hive, so a
// writer never loses what another process wrote meanwhile. Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace obgw {

// Value types, numbered as on Windows.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// "REG_SZ" and so on; "REG_UNKNOWN" for a number without a name.
const char* RegistryTypeName(std::uint32_t type);

enum class RegistryRoot {
  HKEY_CLASSES_ROOT,
  HKEY_CURRENT_CONFIG,
  HKEY_CURRENT_USER,
  HKEY_LOCAL_MACHINE,
  HKEY_USERS
};

const char* RootName(RegistryRoot root);
// A root's full name in any letter case, or one of HKCR, HKCC, HKCU, HKLM, HKU.
bool FindRoot(std::string_view name, RegistryRoot& root);
// Splits "ROOT\sub\key" (ROOT as FindRoot takes it; "ROOT" alone is the root key) into root and subkey.
bool SplitKeyPath(std::string_view path, RegistryRoot& root, std::string& subkey);

// Key names: at most 255 bytes, no "\" and no control character. A key path joins them with "\"; the
// empty path is the root key. Value names: at most 16383 bytes, no control character; "" is the default
// value.
bool IsValidKeyPath(std::string_view path);
bool IsValidValueName(std::string_view name);

enum class RegStatus { kOk, kNotFound, kInvalid, kAccessDenied, kCorrupt, kIoError };

struct RegistryValue {
  std::string name;
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;

  bool operator==(const RegistryValue&) const = default;
};

// One key of a hive in memory. Values keep the order they were first written in; subkeys are kept in the
// order of their case-folded names.
class HiveKey {
 public:
  explicit HiveKey(std::string name = {}) : name_(std::move(name)) {}
  HiveKey(const HiveKey&) = delete;
  HiveKey& operator=(const HiveKey&) = delete;

  const std::string& Name() const { return name_; }

  // The key at path below this one ("" is this key), or null.
  const HiveKey* Find(std::string_view path) const;
  HiveKey* Find(std::string_view path);
  // The key at path, created with its parents as needed; null when the path is not valid.
  HiveKey* Create(std::string_view path);
  // Removes the direct subkey named name with everything below it; false when there is none.
  bool RemoveSubkey(std::string_view name);
  std::vector<const HiveKey*> Subkeys() const;

  const RegistryValue* FindValue(std::string_view name) const;
  // Replaces type and data of the value of that name (its name keeps its first case) or adds it.
  void SetValue(const RegistryValue& value);
  bool RemoveValue(std::string_view name);
  const std::vector<RegistryValue>& Values() const { return values_; }

 private:
  std::string name_;
  std::vector<RegistryValue> values_;
  std::map<std::string, std::unique_ptr<HiveKey>> subkeys_;  // by case-folded name
};

// One [key] section of a .reg text and the value lines under it.
struct RegSection {
  RegistryRoot root = RegistryRoot::HKEY_LOCAL_MACHINE;
  std::string subkey;
  bool removeKey = false;  // "[-KEY]"
  int line = 0;
  struct Entry {
    RegistryValue value;
    bool remove = false;  // "Name"=-
    int line = 0;
  };
  std::vector<Entry> entries;
};

// Parses a whole .reg text ("Windows Registry Editor Version 5.00" or "REGEDIT4" first). On failure answers
// false with error "<source>:<line>: <what is wrong>".
bool ParseRegText(std::string_view text, const std::string& source, std::vector<RegSection>& sections,
                  std::string& error);
// The .reg text of key (named by root and subkey) and everything below it, header included.
std::string FormatRegText(RegistryRoot root, std::string_view subkey, const HiveKey& key);
// The data part of one value line: "text", dword:0000001c, hex(7):61,00,00,00 ...
std::string FormatRegData(const RegistryValue& value);
// The whole value line: "Name"=<data>, or @=<data> for the default value.
std::string FormatRegValueLine(const RegistryValue& value);

class RegistryHive {
 public:
  // The hive of root in directory, by default $OBGW_SYSROOT/registry.
  explicit RegistryHive(RegistryRoot root, std::string directory = {});

  RegistryRoot Root() const { return root_; }
  const std::string& FilePath() const { return filePath_; }

  // Runs reader on a consistent image of the hive (an empty root key when there is no file yet).
  RegStatus Read(const std::function<RegStatus(const HiveKey&)>& reader, std::string& error) const;
  // Re-reads the hive under the exclusive lock and runs change on it; writes the result only when change
  // answers kOk. A hive that cannot be parsed is left as it is.
  RegStatus Update(const std::function<RegStatus(HiveKey&)>& change, std::string& error);

  RegStatus KeyExists(std::string_view subkey, std::string& error) const;
  RegStatus CreateKey(std::string_view subkey, std::string& error);
  RegStatus QueryValue(std::string_view subkey, std::string_view name, RegistryValue& out,
                       std::string& error) const;
  // The key must exist unless createKey is true.
  RegStatus SetValue(std::string_view subkey, const RegistryValue& value, bool createKey, std::string& error);
  RegStatus DeleteValue(std::string_view subkey, std::string_view name, std::string& error);
  // Deletes the key with all its subkeys; the root key itself cannot be deleted.
  RegStatus DeleteKey(std::string_view subkey, std::string& error);
  RegStatus ListKey(std::string_view subkey, std::vector<std::string>& subkeys,
                    std::vector<RegistryValue>& values, std::string& error) const;
  RegStatus Export(std::string_view subkey, std::string& text, std::string& error) const;

 private:
  RegistryRoot root_;
  std::string directory_;
  std::string filePath_;
  std::string lockPath_;
};

// Applies a .reg text: creates the keys of its sections, sets and removes values, removes "[-KEY]" keys.
// Nothing is applied unless the whole text parses; each root's changes are one transaction.
RegStatus ImportRegText(std::string_view text, const std::string& source, std::string& error,
                        const std::string& directory = {});

}  // namespace obgw
