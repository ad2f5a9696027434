// libFuzzer driver for what SSDP announcing reads (outside input): datagrams as M-SEARCHes, documents as
// device descriptions to read and rewrite. Build with clang (the ssdp_announce_fuzz target) and run:
// ssdp_announce_fuzz -max_total_time=60
// Beyond not crashing: a search accepted has an ST that fits one header line and an MX within 0..5 (or -1);
// a rewritten description still reads, with the UDN given and the same device and service types; no value
// ends an SSDP message's head early.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/obgw_client/ssdp_announce.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace obgw::client;
  const std::string text(reinterpret_cast<const char*>(data), size);

  SsdpSearch search;
  if (ParseMSearch(text, search)) {
    Check(!search.st.empty() && search.st.find_first_of(" \t\r\n") == std::string::npos);
    Check(search.mx >= -1 && search.mx <= 5);
    const AnnouncedDevice device{"uuid:fuzz", "http://127.0.0.1:8200/d.xml", search.st, {search.st}};
    for (const auto& [st, usn] : SearchMatches(device, search.st)) {
      const std::string answer = SsdpSearchAnswer(st, usn, device.location, "S", 1800, "D");
      Check(answer.find("\r\n\r\n") == answer.size() - 4);
    }
  }

  const std::string udn = "uuid:00000000-0000-5000-8000-000000000000";
  const std::string rewritten = RewriteDescriptionForAnnounce(text, udn, " (via obgw)");
  if (!rewritten.empty()) {
    Check(UdnOf(rewritten) == udn);
    Check(DeviceTypeOf(rewritten) == DeviceTypeOf(text));
    Check(ServiceTypesOf(rewritten) == ServiceTypesOf(text));
  }
  const AnnouncedDevice read{UdnOf(text), text.substr(0, 64), DeviceTypeOf(text), ServiceTypesOf(text)};
  for (const auto& [nt, usn] : AnnouncementTargets(read)) {
    const std::string alive = SsdpAliveMessage(nt, usn, read.location, "S", 1800);
    Check(alive.find("\r\n\r\n") == alive.size() - 4);
  }
  return 0;
}
