// The access-policy library as the gateway calls it: open a policy handle,
// query the policy record, close the handle. Remote clients are allowed
// exactly when the record's flags do not carry kPolicyRemoteAccessDenied.
//
// Our library answers from the registry: the DWORD value "RemoteAccess" under
// HKEY_LOCAL_MACHINE\SOFTWARE\Taskel Corporation\Orbella Media Platform\2.0\System
// (0 = off, any other number = on; allowed while unset). `obgwctl
// remote-access on|off|status` sets and shows it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace obgw {

using AccessPolicyHandle = std::uint32_t;

// What OpenPolicy is asked for by the gateway (and the presence client).
inline constexpr std::uint32_t kAccessPolicyOpenFlags = 0x10001;
// Bit 1 of the record's flags: the console has turned remote access off.
inline constexpr std::uint32_t kPolicyRemoteAccessDenied = 0x2;

// Answer codes besides 0.
inline constexpr int kAccessPolicyBadHandle = 0x20003001;
inline constexpr int kAccessPolicyUnreadable = 0x20003002;
inline constexpr int kAccessPolicyBadArgument = 0x20003003;

struct AccessPolicyRecord {
  std::uint32_t size = sizeof(AccessPolicyRecord);
  std::uint32_t version = 1;
  std::uint32_t flags = 0;  // kPolicyRemoteAccessDenied
  std::uint32_t reserved = 0;
};

class AccessPolicyLibrary {
 public:
  virtual ~AccessPolicyLibrary() = default;
  // A handle for the queries that follow; 0 on success.
  virtual int OpenPolicy(std::uint32_t flags, std::uint32_t reserved1, std::uint32_t reserved2,
                         AccessPolicyHandle& handle) = 0;
  // The policy record, valid until the handle is closed; 0 on success.
  virtual int QueryPolicy(AccessPolicyHandle handle, std::uint32_t reserved1, std::uint32_t reserved2,
                          const AccessPolicyRecord*& record, std::uint32_t reserved3, std::int32_t index) = 0;
  virtual int ClosePolicy(AccessPolicyHandle handle, std::uint32_t reserved) = 0;
};

// Where the registry-backed library looks.
inline constexpr char kRemoteAccessKey[] =
    "SOFTWARE\\Taskel Corporation\\Orbella Media Platform\\2.0\\System";
inline constexpr char kRemoteAccessValue[] = "RemoteAccess";

class RegistryAccessPolicy : public AccessPolicyLibrary {
 public:
  // directory: the hive directory, by default $OBGW_SYSROOT/registry.
  explicit RegistryAccessPolicy(std::string directory = {}) : directory_(std::move(directory)) {}

  // Reads the setting now; a hive that cannot be read fails the open.
  int OpenPolicy(std::uint32_t flags, std::uint32_t reserved1, std::uint32_t reserved2,
                 AccessPolicyHandle& handle) override;
  int QueryPolicy(AccessPolicyHandle handle, std::uint32_t reserved1, std::uint32_t reserved2,
                  const AccessPolicyRecord*& record, std::uint32_t reserved3, std::int32_t index) override;
  int ClosePolicy(AccessPolicyHandle handle, std::uint32_t reserved) override;

 private:
  std::string directory_;
  std::mutex lock_;
  AccessPolicyHandle nextHandle_ = 1;
  std::map<AccessPolicyHandle, std::unique_ptr<AccessPolicyRecord>> open_;
};

// The process's library (registry-backed, $OBGW_SYSROOT).
AccessPolicyLibrary& SystemAccessPolicy();

// Whether remote clients may connect: open, query, close; any failure says no.
bool IsRemoteAccessAllowed(AccessPolicyLibrary& library);
bool IsRemoteAccessAllowed();

// The stored setting for the administrator's tool: set (on/off) or removed
// (allowed by default). False with error on failure.
bool SetRemoteAccess(bool allowed, std::string& error, const std::string& directory = {});
bool ClearRemoteAccess(std::string& error, const std::string& directory = {});
// present false when unset; allowed is then true.
bool ReadRemoteAccess(bool& present, bool& allowed, std::string& error, const std::string& directory = {});

}  // namespace obgw
