#include "platform/policy/access_policy.h"

#include "platform/os/registry_hive.h"

namespace obgw {

namespace {

// Reads "RemoteAccess": a DWORD, or a decimal text written by hand.
RegStatus ReadSetting(const std::string& directory, bool& present, bool& allowed, std::string& error) {
  present = false;
  allowed = true;
  RegistryHive hive(RegistryRoot::HKEY_LOCAL_MACHINE, directory);
  RegistryValue value;
  const RegStatus status = hive.QueryValue(kRemoteAccessKey, kRemoteAccessValue, value, error);
  if (status == RegStatus::kNotFound) {
    error.clear();
    return RegStatus::kOk;
  }
  if (status != RegStatus::kOk) {
    return status;
  }
  if (value.type == REG_DWORD && value.data.size() == 4) {
    const std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                 (static_cast<std::uint32_t>(value.data[3]) << 24);
    present = true;
    allowed = number != 0;
    return RegStatus::kOk;
  }
  if (value.type == REG_SZ) {
    std::string text(value.data.begin(), value.data.end());
    text = text.substr(0, text.find('\0'));
    present = true;
    allowed = !(text == "0" || text.empty());
    return RegStatus::kOk;
  }
  // Any other form is not a setting we understand: refuse rather than guess.
  error = "RemoteAccess is neither a DWORD nor a decimal text";
  return RegStatus::kCorrupt;
}

}  // namespace

int RegistryAccessPolicy::OpenPolicy(std::uint32_t /*flags*/, std::uint32_t /*reserved1*/,
                                     std::uint32_t /*reserved2*/, AccessPolicyHandle& handle) {
  handle = 0;
  bool present = false;
  bool allowed = true;
  std::string error;
  if (ReadSetting(directory_, present, allowed, error) != RegStatus::kOk) {
    return kAccessPolicyUnreadable;
  }
  auto record = std::make_unique<AccessPolicyRecord>();
  record->flags = allowed ? 0 : kPolicyRemoteAccessDenied;
  const std::lock_guard<std::mutex> guard(lock_);
  handle = nextHandle_++;
  if (nextHandle_ == 0) {
    nextHandle_ = 1;
  }
  open_[handle] = std::move(record);
  return 0;
}

int RegistryAccessPolicy::QueryPolicy(AccessPolicyHandle handle, std::uint32_t /*reserved1*/,
                                      std::uint32_t /*reserved2*/, const AccessPolicyRecord*& record,
                                      std::uint32_t /*reserved3*/, std::int32_t /*index*/) {
  record = nullptr;
  const std::lock_guard<std::mutex> guard(lock_);
  const auto found = open_.find(handle);
  if (found == open_.end()) {
    return kAccessPolicyBadHandle;
  }
  record = found->second.get();
  return 0;
}

int RegistryAccessPolicy::ClosePolicy(AccessPolicyHandle handle, std::uint32_t /*reserved*/) {
  const std::lock_guard<std::mutex> guard(lock_);
  return open_.erase(handle) == 1 ? 0 : kAccessPolicyBadHandle;
}

AccessPolicyLibrary& SystemAccessPolicy() {
  static RegistryAccessPolicy library;
  return library;
}

bool IsRemoteAccessAllowed(AccessPolicyLibrary& library) {
  AccessPolicyHandle handle = 0;
  if (library.OpenPolicy(kAccessPolicyOpenFlags, 0, 0, handle) != 0) {
    return false;
  }
  const AccessPolicyRecord* record = nullptr;
  if (library.QueryPolicy(handle, 0, 0, record, 0, -1) != 0 || record == nullptr) {
    library.ClosePolicy(handle, 0);
    return false;
  }
  const bool allowed = (record->flags & kPolicyRemoteAccessDenied) == 0;
  library.ClosePolicy(handle, 0);
  return allowed;
}

bool IsRemoteAccessAllowed() { return IsRemoteAccessAllowed(SystemAccessPolicy()); }

bool SetRemoteAccess(bool allowed, std::string& error, const std::string& directory) {
  RegistryHive hive(RegistryRoot::HKEY_LOCAL_MACHINE, directory);
  RegistryValue value;
  value.name = kRemoteAccessValue;
  value.type = REG_DWORD;
  value.data = {static_cast<std::uint8_t>(allowed ? 1 : 0), 0, 0, 0};
  return hive.SetValue(kRemoteAccessKey, value, true, error) == RegStatus::kOk;
}

bool ClearRemoteAccess(std::string& error, const std::string& directory) {
  RegistryHive hive(RegistryRoot::HKEY_LOCAL_MACHINE, directory);
  const RegStatus status = hive.DeleteValue(kRemoteAccessKey, kRemoteAccessValue, error);
  if (status == RegStatus::kNotFound) {
    error.clear();
    return true;
  }
  return status == RegStatus::kOk;
}

bool ReadRemoteAccess(bool& present, bool& allowed, std::string& error, const std::string& directory) {
  return ReadSetting(directory, present, allowed, error) == RegStatus::kOk;
}

}  // namespace obgw
