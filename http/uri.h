// The request-target parser: classifies the request line's second token,
// splits and percent-decodes its parts, and composes the target that the
// request handler receives.
//
// The grammar is RFC 2396's with three differences: "%%" counts as an
// escape, an absolute URI has no fragment, and the whole target need not be
// consumed (characters after the longest match are ignored).
#pragma once

#include <cstdint>

#include "common/shared_string.h"

namespace obgw {

struct ParsedTarget {
  enum Kind : std::int32_t { Asterisk = 0, Absolute = 1, Path = 2, Authority = 3, Unparsed = 4 };

  Kind kind = Unparsed;
  // Every part starts absent; a part that was present but empty (the query of
  // "/a?") holds an empty text, which the composition tells apart.
  SharedString scheme;
  SharedString userinfo;
  SharedString host;  // only when it matched as a host name, not as an IPv4 address
  SharedString port;
  SharedString path;
  SharedString query;     // kept as received, never decoded
  SharedString fragment;  // relative targets only
};

// Parses the NUL-terminated text into result (reset first). Unless the kind
// is Unparsed, decodes the parts and writes the composed target to composed.
// True when the kind is not Unparsed. The caller uses composed for the kinds
// Absolute and Path and the raw text otherwise.
bool parseRequestTarget(const char* text, ParsedTarget& result, SharedString& composed);

// Decodes "%%" to "%" and "%" with two characters to one byte (a character
// that is no hex digit counts as 0); a "%" with fewer than two characters
// after it ends the result, as does an escape that decodes to the zero byte.
// "+" becomes a space when plusAsSpace is set. An absent text gives an absent
// result; any other gives a present one, possibly empty.
SharedString percentDecode(const char* text, bool plusAsSpace);

// Appends the path, "?" and the query when both are present, and "#" and the
// fragment when present.
void composeTarget(const ParsedTarget& result, SharedString& sink);

}  // namespace obgw
