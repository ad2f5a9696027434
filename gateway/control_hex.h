// Hex text of the control protocol: sent in lower case, two digits per byte,
// high nibble first; read in either case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace obgw {

std::string controlHexEncode(const std::uint8_t* bytes, std::size_t count);
// Digit i sets the high nibble of byte i/2 when i is even, the low one when
// odd, so an odd-length text ends in a byte whose low nibble is 0. An empty
// text gives no bytes. False (out unspecified) on any non-hex character.
bool controlHexDecode(const char* text, std::vector<std::uint8_t>& out);

}  // namespace obgw
