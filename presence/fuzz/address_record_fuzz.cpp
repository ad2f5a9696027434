// libFuzzer driver for opening a sealed address record, whose hex text comes from the presence service.
// Build with clang (the address_record_fuzz target) and run: address_record_fuzz -max_total_time=60
// The first byte picks the form: odd, the rest is taken as the hex text itself; even, the rest is a record's
// bytes, hex-encoded first so that the checks past the hex decoding are reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "presence/address_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string hex;
  if ((data[0] & 1U) != 0) {
    hex.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    static const char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 1; i < size; ++i) {
      hex.push_back(kDigits[data[i] >> 4U]);
      hex.push_back(kDigits[data[i] & 0x0FU]);
    }
  }
  const obgw::AddressRecordKey key{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::string address = "unchanged";
  obgw::RecordRandom random{};
  const bool opened = obgw::OpenAddressRecord(key, hex, address, &random);
  if (!opened && !address.empty()) {
    std::abort();
  }
  // An opened record names a text that fits its body: no zero byte, less than 16 bytes of padding.
  if (opened) {
    const std::size_t body = hex.size() / 2 - obgw::kAddressRecordOverhead;
    if (address.empty() || address.size() > body || body - address.size() >= 16 ||
        address.find('\0') != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
