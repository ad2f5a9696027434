/*
 * Turns a configuration path into a root and a subkey, and runs reads and writes of that key
 * against the hive files. No system handle is held: an open key is only a flag, an access mask, a
 * root and a subkey, and each operation builds a hive object for the root and passes it the
 * subkey. Open or Create must succeed before the other operations do anything. Results pass
 * through Finish, which keeps the status and error text that LastStatus and LastError report.
 */
#include "config/registry_key.h"

#include <cstdio>
#include <cstring>

namespace obgw {

namespace {

// The prefix text includes its trailing backslash, so a bare "HKEY_USERS" matches nothing and is
// taken as a subkey of the default root.
struct RootPrefix {
  const char* prefix;
  RegistryRoot root;
};

// Tried in this order; the first match wins.
constexpr RootPrefix kRootPrefixes[] = {
    {"HKEY_CLASSES_ROOT\\", RegistryRoot::HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_CONFIG\\", RegistryRoot::HKEY_CURRENT_CONFIG},
    {"HKEY_CURRENT_USER\\", RegistryRoot::HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE\\", RegistryRoot::HKEY_LOCAL_MACHINE},
    {"HKEY_USERS\\", RegistryRoot::HKEY_USERS},
};

}  // namespace

// A null path is read as the empty one, which gives the default root with an empty subkey.
// "HKEY_USERS\A\B" gives HKEY_USERS and "A\B".
void ResolveRootPrefix(const char* path, RegistryRoot defaultRoot, RegistryRoot& root, std::string& subkey) {
  const char* text = path != nullptr ? path : "";
  for (const RootPrefix& entry : kRootPrefixes) {
    const std::size_t n = std::strlen(entry.prefix);
    if (std::strncmp(text, entry.prefix, n) == 0) {
      root = entry.root;
      subkey = text + n;
      return;
    }
  }
  root = defaultRoot;
  subkey = text;
}

bool ValueText(const RegistryValue& value, SharedString& out) {
  out.clear();
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
      const auto* bytes = reinterpret_cast<const char*>(value.data.data());
      // The length is bounded by the data size, because stored text need not end in a NUL: the two
      // bytes 'a', 'b' give "ab".
      out.assign(bytes != nullptr ? bytes : "", ::strnlen(bytes != nullptr ? bytes : "", value.data.size()));
      return true;
    }
    case REG_DWORD: {
      std::uint32_t number = 0;
      // Bytes are joined least significant first, so 80, 0, 0, 0 gives "80". Data shorter than
      // four bytes leaves the upper bytes zero, and bytes past the fourth are ignored.
      for (std::size_t i = 0; i < 4 && i < value.data.size(); ++i) {
        number |= static_cast<std::uint32_t>(value.data[i]) << (8 * i);
      }
      out.format("%lu", static_cast<unsigned long>(number));
      return true;
    }
    default:
      return true;  // present, but with no text
  }
}

// Clears the error text only on success. On failure the text already put in lastError_ by the hive
// call or the caller must stay, so it has to be set before this runs.
bool RegistryKey::Finish(RegStatus status) {
  lastStatus_ = status;
  if (status == RegStatus::kOk) {
    lastError_.clear();
  }
  return status == RegStatus::kOk;
}

bool RegistryKey::Open(const char* path, bool readOnly, RegistryRoot defaultRoot) {
  Close();
  RegistryRoot root{};
  std::string subkey;
  ResolveRootPrefix(path, defaultRoot, root, subkey);
  if (!Finish(RegistryHive(root).KeyExists(subkey, lastError_))) {
    return false;
  }
  // The key's state is set only after the hive has confirmed the key, so a failed Open leaves the
  // object closed.
  open_ = true;
  access_ = readOnly ? KEY_READ : KEY_ALL_ACCESS;
  root_ = root;
  subkey_ = std::move(subkey);
  return true;
}

bool RegistryKey::Create(const char* path, RegistryRoot defaultRoot) {
  Close();
  RegistryRoot root{};
  std::string subkey;
  ResolveRootPrefix(path, defaultRoot, root, subkey);
  if (!Finish(RegistryHive(root).CreateKey(subkey, lastError_))) {
    return false;
  }
  open_ = true;
  access_ = KEY_ALL_ACCESS;
  root_ = root;
  subkey_ = std::move(subkey);
  return true;
}

// The last status and error text are left alone, so they can still be read after closing.
void RegistryKey::Close() {
  open_ = false;
  access_ = 0;
  subkey_.clear();
}

// The access asked for at Open is enforced here, so every operation that changes the key must call
// this before it reaches the hive.
bool RegistryKey::CheckWritable() {
  if (!open_) {
    lastError_ = "registry: no key is open";
    return Finish(RegStatus::kInvalid);
  }
  if (access_ != KEY_ALL_ACCESS) {
    lastError_ = "registry: the key is open for reading only";
    return Finish(RegStatus::kAccessDenied);
  }
  return true;
}

bool RegistryKey::QueryValue(const char* name, RegistryValue& out) {
  if (!open_) {
    lastError_ = "registry: no key is open";
    return Finish(RegStatus::kInvalid);
  }
  return Finish(RegistryHive(root_).QueryValue(subkey_, name != nullptr ? name : "", out, lastError_));
}

bool RegistryKey::QueryText(const char* name, SharedString& out) {
  out.clear();
  RegistryValue value;
  return QueryValue(name, value) && ValueText(value, out);
}

bool RegistryKey::SetValue(const RegistryValue& value) {
  if (!CheckWritable()) {
    return false;
  }
  // The false keeps the hive from creating a missing key, so a key deleted since Open makes the
  // write fail.
  return Finish(RegistryHive(root_).SetValue(subkey_, value, false, lastError_));
}

bool RegistryKey::SetText(const char* name, const char* text) {
  RegistryValue value{name != nullptr ? name : "", REG_SZ, {}};
  if (text != nullptr) {
    value.data.assign(text, text + std::strlen(text));
  }
  // The NUL is added for a null text too, which is therefore stored as an empty string of one
  // byte.
  value.data.push_back(0);
  return SetValue(value);
}

// Stores the number least significant byte first, the order ValueText reads: 59392 (0xE800)
// becomes 00 e8 00 00.
bool RegistryKey::SetNumber(const char* name, std::uint32_t number) {
  return SetValue(
      RegistryValue{name != nullptr ? name : "",
                    REG_DWORD,
                    {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                     static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}});
}

bool RegistryKey::DeleteValue(const char* name) {
  if (!CheckWritable()) {
    return false;
  }
  return Finish(RegistryHive(root_).DeleteValue(subkey_, name != nullptr ? name : "", lastError_));
}

bool RegistryKey::List(std::vector<std::string>& subkeys, std::vector<RegistryValue>& values) {
  if (!open_) {
    lastError_ = "registry: no key is open";
    return Finish(RegStatus::kInvalid);
  }
  return Finish(RegistryHive(root_).ListKey(subkey_, subkeys, values, lastError_));
}

}  // namespace obgw
