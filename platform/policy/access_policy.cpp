#include "platform/policy/access_policy.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/os/folder_watch.h"
#include "platform/os/registry_hive.h"
#include "platform/os/system_root.h"

namespace obgw {

namespace {

// The last answer read from the hive, kept while its folder has not changed
// (FolderWatch): the gateway asks before every connection, and reading the
// hive costs a look at its path and more. Anything about the hive file or the
// folder itself, a lost event or no watch at all, and the hive is read again.
class HiveWatch {
 public:
  // The kept answer for folder, when nothing has changed since it was read.
  bool Unchanged(const std::string& folder, bool& present, bool& allowed) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!watch_.Unchanged(folder)) {
      return false;
    }
    present = present_;
    allowed = allowed_;
    return true;
  }

  // Watches folder before its hive is read; the token to keep the answer
  // with, or 0 when it cannot be watched (the answer is then not kept).
  std::uint64_t Arm(const std::string& folder, const std::string& fileName) {
    const std::lock_guard<std::mutex> guard(lock_);
    return watch_.Arm(folder, fileName);
  }

  // Keeps an answer read after Arm gave token, unless something changed
  // meanwhile.
  void Keep(const std::string& folder, std::uint64_t token, bool present, bool allowed) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (watch_.Keep(folder, token)) {
      present_ = present;
      allowed_ = allowed;
    }
  }

 private:
  std::mutex lock_;
  FolderWatch watch_;
  bool present_ = false;
  bool allowed_ = true;
};

HiveWatch& TheHiveWatch() {
  static HiveWatch* const watch = new HiveWatch;  // asked by connection threads until the very end
  return *watch;
}

// Reads "RemoteAccess": a DWORD, or a decimal text written by hand.
RegStatus ReadValue(const RegistryHive& hive, bool& present, bool& allowed, std::string& error) {
  present = false;
  allowed = true;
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

// "RemoteAccess" as the hive has it now.
RegStatus ReadSetting(const std::string& directory, bool& present, bool& allowed, std::string& error) {
  const std::string folder = directory.empty() ? SystemPath("registry") : directory;
  HiveWatch& watch = TheHiveWatch();
  if (watch.Unchanged(folder, present, allowed)) {
    return RegStatus::kOk;
  }
  const RegistryHive hive(RegistryRoot::HKEY_LOCAL_MACHINE, folder);
  const std::string& file = hive.FilePath();
  const std::uint64_t token = watch.Arm(folder, file.substr(file.rfind('/') + 1));
  const RegStatus status = ReadValue(hive, present, allowed, error);
  if (status == RegStatus::kOk) {
    watch.Keep(folder, token, present, allowed);
  }
  return status;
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
