// Result codes that the service protocol and the gateway report by their
// Windows numbers (status reports, control answers, LastError). One place,
// so that any file may include it beside any other.
#pragma once

#include <cstdint>

namespace obgw {

inline constexpr std::uint32_t NO_ERROR = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

}  // namespace obgw
