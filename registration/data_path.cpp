#include <cstring>

#include "config/registry_key.h"
#include "registration/obpsdb.h"

namespace obgw {

bool ReadRegistryDataPath(std::string* value) {
  std::string key = kObpsdbDataPathKey;
  if (!key.empty() && key.back() == '\\') {
    key.pop_back();  // the stand-in names keys without a trailing separator
  }
  RegistryKey registry;
  RegistryValue data;
  if (!registry.Open(key.c_str(), true, RegistryRoot::HKEY_LOCAL_MACHINE) ||
      !registry.QueryValue(kObpsdbDataPathValue, data)) {
    return false;
  }
  // A string that does not fit the platform's buffer cannot be read.
  if ((data.type != REG_SZ && data.type != REG_EXPAND_SZ) || data.data.size() > kObpsdbDataPathBufferSize) {
    return false;
  }
  const auto* text = reinterpret_cast<const char*>(data.data.data());
  value->assign(text != nullptr ? text : "", text != nullptr ? ::strnlen(text, data.data.size()) : 0);
  return true;
}

}  // namespace obgw
