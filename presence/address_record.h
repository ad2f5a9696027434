// The sealed address record: the gateway's address text ("https://" host ":" port) under a 16-byte record key
// that the remote clients share, written as upper-case hex. Layout, for a text padded with zero bytes to n
// bytes (n a multiple of 16):
//
//   0       64  header: 64 random bytes R, DES-ECB under the record key's first 8 bytes
//   64      n   body: the padded text, DES-CBC under R[0..7] with IV R[32..39]
//   64+n    4   MAC: first 4 bytes of the last block of DES-CBC over the padded text, key R[16..23], IV
//   R[48..55] 68+n    4   zero bytes
//
// R comes from an ANSI X9.17 generator (single DES) keyed by the generator key. The record carries no version
// and no check on R itself: R[8..15], R[24..31], R[40..47] and R[56..63] are carried but unused, so their
// header blocks can change without the record failing to open. Nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/name_value_list.h"

namespace obgw {

// Only the first 8 bytes key DES; the last 8 have no effect on the record.
using AddressRecordKey = std::array<std::uint8_t, 16>;
// First 8 bytes: the generator's DES key; last 8: its initial state V.
using RecordGeneratorKey = std::array<std::uint8_t, 16>;
// The 64 random bytes R of one record.
using RecordRandom = std::array<std::uint8_t, 64>;

// Bytes a record adds to its padded text: header, MAC and the zero bytes.
inline constexpr std::size_t kAddressRecordOverhead = 72;

// One date-time value DT of the generator: word A in the high 32 bits, word B in the low 32 bits (written
// most significant byte first).
using DateTimeSource = std::function<std::uint64_t()>;

// Seeds the process's standard pseudo-random generator (srand) from the time, the process ID, the
// milliseconds since boot and the processor time, and answers the running system's DT source: A and B are
// each (rand() << 16) plus the low 32 bits of a fresh monotonic clock reading in nanoseconds. Reseeding
// changes the sequence every other rand() user in the process sees.
DateTimeSource SeedSystemDateTimeSource();

// Draws R with X9.17: for each of the 8 blocks, I = DES(DT), out = DES(I ^ V), V = DES(out ^ I), under the
// generator key's first half, V starting at its second half. False only when DES is unavailable.
bool GenerateRecordRandom(const RecordGeneratorKey& generatorKey, const DateTimeSource& dateTime,
                          RecordRandom& random);

// The sealed record of a padded text under R. False (record emptied) when the text is empty or its length is
// not a multiple of 16, or DES is unavailable.
bool SealAddressRecord(const AddressRecordKey& recordKey, const RecordRandom& random,
                       std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& record);

// Seals the address text with a fresh R and assigns the upper-case hex text, 2 * (n + 72) digits, to hexOut
// (a std::string, as the presence library's texts are). 0 on success; 1 (hexOut emptied) when the text is
// empty or DES is unavailable. Reseeds srand.
std::uint32_t EncryptAddressRecord(const AddressRecordKey& recordKey, std::string_view address,
                                   std::string& hexOut, const RecordGeneratorKey& generatorKey);

// Opens a record's hex text (either letter case): header to R, body to the padded text, MAC and zero bytes
// checked. False (address emptied) for anything that is not a record sealed under this key: bad hex, a wrong
// length, non-zero trailing bytes, a MAC that does not match, padding of 16 bytes or more, or a zero byte
// inside the text. When random is given it receives R.
bool OpenAddressRecord(const AddressRecordKey& recordKey, std::string_view hex, std::string& address,
                       RecordRandom* random = nullptr);

// The settings that hold the keys. Each is a scrambled text (obgwctl reg set ... --scramble) whose payload is
// the key as 32 hex digits.
inline constexpr char kAddressRecordKeyName[] = "AddressRecordKey";
inline constexpr char kAddressRecordSeedKeyName[] = "AddressRecordSeedKey";

struct AddressRecordKeys {
  AddressRecordKey record{};
  RecordGeneratorKey generator{};
};

enum class RecordKeysResult {
  kOk,
  kMissing,   // the record key is not set: there is no built-in one
  kInvalid,   // a setting is not a scrambled text of 32 hex digits
  kNoRandom,  // the generator key is not set and the system's random source failed
};

// Reads both settings. "AddressRecordKey" is required. Without "AddressRecordSeedKey" the generator key is
// drawn from the system's random source, once per call (so once per process when the caller keeps the keys).
// On failure parameter names the setting at fault.
RecordKeysResult LoadAddressRecordKeys(NameValueList& config, AddressRecordKeys& keys,
                                       const char*& parameter);

// 32 hex digits (either case) to 16 bytes; false on anything else.
bool ParseRecordKeyText(std::string_view text, std::array<std::uint8_t, 16>& key);

}  // namespace obgw
