// One open registry key, closed when the object goes. Values are read and written through the hive files of
// platform/os/registry_hive.h; each operation is one transaction on its hive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/shared_string.h"
#include "platform/os/registry_hive.h"

namespace obgw {

// Access masks as Windows numbers them; Open asks for one of the two.
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// A path that begins with one of the root prefixes ("HKEY_CLASSES_ROOT\", "HKEY_CURRENT_CONFIG\",
// "HKEY_CURRENT_USER\", "HKEY_LOCAL_MACHINE\", "HKEY_USERS\", exact case, first match wins) names a key under
// that root, with the rest as subkey; any other path is a subkey of defaultRoot as a whole.
void ResolveRootPrefix(const char* path, RegistryRoot defaultRoot, RegistryRoot& root, std::string& subkey);

// The text of a value as the configuration reads it: REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ give their bytes
// up to the first NUL (of a multi-string only the first string), REG_DWORD its unsigned decimal number. Any
// other type has no text: the answer is true with out left absent.
bool ValueText(const RegistryValue& value, SharedString& out);

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  virtual ~RegistryKey() { Close(); }

  // Opens an existing key (closing any key held first); readOnly asks for KEY_READ, otherwise
  // KEY_ALL_ACCESS. On failure no key is held.
  bool Open(const char* path, bool readOnly, RegistryRoot defaultRoot = RegistryRoot::HKEY_LOCAL_MACHINE);
  // Opens the key with full access, creating it and its parents first when missing.
  bool Create(const char* path, RegistryRoot defaultRoot = RegistryRoot::HKEY_LOCAL_MACHINE);
  void Close();
  bool IsOpen() const { return open_; }
  RegistryRoot Root() const { return root_; }
  const std::string& Subkey() const { return subkey_; }

  // The value's text (see ValueText); out is emptied first. False when no key is open or the value cannot be
  // read.
  bool QueryText(const char* name, SharedString& out);
  // Writes a REG_SZ value: the text and its terminating NUL.
  bool SetText(const char* name, const char* text);
  bool SetNumber(const char* name, std::uint32_t number);

  bool QueryValue(const char* name, RegistryValue& out);
  bool SetValue(const RegistryValue& value);
  bool DeleteValue(const char* name);
  bool List(std::vector<std::string>& subkeys, std::vector<RegistryValue>& values);

  // Why the last operation failed ("" after a success), and its status.
  const std::string& LastError() const { return lastError_; }
  RegStatus LastStatus() const { return lastStatus_; }

 private:
  bool Finish(RegStatus status);
  bool CheckWritable();

  bool open_ = false;
  std::uint32_t access_ = 0;
  RegistryRoot root_ = RegistryRoot::HKEY_LOCAL_MACHINE;
  std::string subkey_;
  std::string lastError_;
  RegStatus lastStatus_ = RegStatus::kOk;
};

}  // namespace obgw
