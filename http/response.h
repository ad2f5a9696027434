// Pieces of the response writers that handlers and tests share.
#pragma once

#include <cstddef>
#include <cstdint>

namespace obgw {

// The body of the "500 Internal Server Error" response: 257 bytes, no
// closing html tag.
extern const char kInternalErrorPage[];
inline constexpr std::size_t kInternalErrorPageLength = 257;

// Request lines longer than this are cut in the access log.
inline constexpr std::size_t kAccessLogRequestLineLimit = 2048;

}  // namespace obgw
