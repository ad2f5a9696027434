// The system's device list: the UPnP media servers of this PC, found by an
// SSDP search for "urn:schemas-upnp-org:device:MediaServer:1". Only servers
// whose description URL names an address of this PC are listed, each on
// 127.0.0.1 (the relay reaches nothing else), with the friendly name from
// its description.
//
// List text: one line per server, "<description URL>\t<friendly name>\n",
// in the order the answers came; "" when none answered in time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/devices/device_list.h"

namespace obgw {

struct FoundDevice {
  // As the server announced it.
  std::string descriptionUrl;
};

class UpnpDeviceListMaker : public DeviceListMaker {
 public:
  struct Hooks {
    // The servers that answered the search within waitMs.
    std::function<std::vector<FoundDevice>(int waitMs)> discover;
    // The description document at url, or false.
    std::function<bool(const std::string& url, std::string& body)> fetch;
    // Whether a host (dotted IPv4 or IPv6 text) is an address of this PC.
    std::function<bool(const std::string& host)> isLocalAddress;
  };

  // The hooks left empty use SSDP, HTTP and the interface addresses.
  UpnpDeviceListMaker();
  explicit UpnpDeviceListMaker(Hooks hooks);

  int GetLocalDeviceList(char* buffer, int* length) override;

  // The list text as it stands now (one discovery).
  std::string MakeList();

 private:
  Hooks hooks_;
};

// The description URL with its host replaced by 127.0.0.1 ("http://" only;
// the port kept, 80 when none). Empty when the URL cannot be parsed or its
// host is not local.
std::string LocalDescriptionUrl(const std::string& url,
                                const std::function<bool(const std::string&)>& isLocal);

// The text of the root device's <friendlyName> in a description document:
// entities and character references decoded, blanks trimmed, control
// characters made spaces, cut at 256 bytes. Empty when there is none.
std::string ParseFriendlyName(const std::string& xml);

// 127.0.0.0/8, ::1, or an address of one of this PC's interfaces.
bool IsLocalHostAddress(const std::string& host);

}  // namespace obgw
