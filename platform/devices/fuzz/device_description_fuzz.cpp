// libFuzzer driver: what local media servers send us, a description
// document and a description URL, through their parsers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/devices/device_list_maker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  obgw::ParseFriendlyName(text);
  obgw::LocalDescriptionUrl(text, [](const std::string&) { return true; });
  return 0;
}
