// libFuzzer driver for the gateway address that obgw-client opens from the presence record (outside input).
// Build with clang (the gateway_url_fuzz target) and run: gateway_url_fuzz -max_total_time=60
// What parses must write back to the same text: "https://" and the host and port joined as a URL joins them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text.h"
#include "tools/obgw_client/presence_locate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  std::string host;
  std::string port;
  if (!obgw::client::ParseGatewayUrl(url, host, port)) {
    return 0;
  }
  if (host.empty() || port.empty() || "https://" + obgw::joinHostPort(host, port) != url) {
    std::abort();
  }
  return 0;
}
