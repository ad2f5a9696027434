// libFuzzer driver for the PCP answer reader: the datagrams come from the
// local network's gateway, or from whoever can send to our port there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/portctrl/pcp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  obgw::PcpResponse response;
  if (!obgw::ParsePcpResponse(data, size, response)) {
    return 0;
  }
  // What it accepts, it accepts within PCP's bounds.
  if (response.version != 0 && (size < 24 || size > obgw::kPcpMaxMessage || size % 4 != 0)) {
    std::abort();
  }
  if (response.externalAddress.size() > 45) {
    std::abort();
  }
  return 0;
}
