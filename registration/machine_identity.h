// The identity of this machine: a short text used only as key material of
// the registration database, so that its records can be read only on the
// machine that wrote them.
//
// Sources, tried in this order, all read below a root directory ("/" in
// production, a fixture folder in tests):
//   1. the serial number of the disk that holds "/": ATA IDENTIFY DEVICE
//      through SG_IO, else the serial the kernel reports in sysfs;
//   2. firmware (DMI): the system serial number joined with the product
//      UUID, quarters reordered;
//   3. /etc/machine-id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace obgw {

inline constexpr std::size_t kMachineIdentitySize = 80;
// The disk serial number occupies at most this many bytes; the buffer's
// bytes up to here start as 0xFF, the rest as zero.
inline constexpr std::size_t kDiskSerialSize = 20;

enum class IdentitySource { kNone, kDisk, kFirmware, kMachineIdFile };

// Prepares `buffer` (kMachineIdentitySize bytes) and fills it from the first
// source that answers. False when none does; the buffer then holds only its
// prepared bytes. `source`, when given, receives the source used.
bool GetMachineIdentity(std::uint8_t* buffer, const std::string& root = "/",
                        IdentitySource* source = nullptr);

// GetMachineIdentity with the answer kept for the process, per root: the
// sources are read again only when a file the answer came from changed or
// went, or changed less than settleMs before it was read (see FileStamp).
// A failure is not kept.
bool CachedMachineIdentity(std::uint8_t* buffer, const std::string& root = "/",
                           std::uint32_t settleMs = 2000);

// The steps, for tests and diagnostics.

// Bytes 0-19 become 0xFF, bytes 20-79 zero.
void PrepareIdentityBuffer(std::uint8_t* buffer);
// The 20 serial characters of 512 bytes of IDENTIFY DEVICE data: words
// 10-19, the two bytes of each word swapped.
std::string SerialFromIdentifyData(const std::uint8_t* identify);
// Writes a disk serial: up to its first zero byte, at most 20 bytes, no
// terminator. False (buffer untouched) when nothing but blanks remains.
bool WriteDiskSerial(const std::string& serial, std::uint8_t* buffer);
// S = a + b; with q = |S| / 4 the identity is S[q,2q) S[0,q) S[3q,end) S[2q,3q).
std::string JoinFirmwareIdentity(const std::string& a, const std::string& b);
// Writes a text identity: 80 characters or more become the first 79 and a
// zero byte; a shorter text is written without a terminator.
void WriteTextIdentity(const std::string& text, std::uint8_t* buffer);

}  // namespace obgw
