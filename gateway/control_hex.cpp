/*
 * Turns bytes into hex text and back, digit by digit, with hexDigitValue deciding what counts as a
 * digit.
 */
#include "gateway/control_hex.h"

#include "common/text.h"

namespace obgw {

std::string controlHexEncode(const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

bool controlHexDecode(const char* text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text == nullptr) {
    return true;
  }
  for (std::size_t i = 0; text[i] != '\0'; ++i) {
    const int value = hexDigitValue(text[i]);
    if (value < 0) {
      return false;
    }
    // The even digit pushes the byte, so back() has one to complete: "4a7" gives 0x40, then 0x4A,
    // then a new 0x70.
    if (i % 2 == 0) {
      out.push_back(static_cast<std::uint8_t>(value << 4));
    } else {
      out.back() = static_cast<std::uint8_t>(out.back() | value);
    }
  }
  return true;
}

}  // namespace obgw
