// libFuzzer driver for the first-bytes test of a connection (TLS record
// header or SSL 2.0 style hello, clear text, or too few bytes). Every prefix
// is tried: once the test decides, more bytes never change its answer.
// Run through scripts/fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/client_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using Test = obgw::HelloTest;
  const auto n = static_cast<std::int32_t>(size < 64 ? size : 64);
  Test decided = Test::NeedMore;
  for (std::int32_t length = 0; length <= n; ++length) {
    const Test answer = obgw::looksLikeTlsHello(data, length);
    if (decided != Test::NeedMore && answer != decided) {
      std::abort();
    }
    decided = answer;
  }
  return 0;
}
