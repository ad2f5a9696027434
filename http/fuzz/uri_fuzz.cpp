// libFuzzer driver for the request-target parser, which reads outside input.
// Build with clang (the uri_fuzz target) and run: uri_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The request line hands over a NUL-terminated token.
  const std::string text(reinterpret_cast<const char*>(data), size);
  obgw::ParsedTarget result;
  obgw::SharedString composed;
  const bool parsed = obgw::parseRequestTarget(text.c_str(), result, composed);
  if (parsed != (result.kind != obgw::ParsedTarget::Unparsed)) {
    std::abort();
  }
  // Decoding never lengthens a part, and the composed target is made of
  // parts of the input and the separators that stood between them.
  if (composed.length() > std::strlen(text.c_str())) {
    std::abort();
  }
  for (const bool plus : {false, true}) {
    if (obgw::percentDecode(text.c_str(), plus).length() > std::strlen(text.c_str())) {
      std::abort();
    }
  }
  return 0;
}
