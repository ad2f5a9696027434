#include "platform/portctrl/upnp_port_ctrl.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/portctrl/upnp_pinhole.h"

namespace obgw {

namespace {

// UPnP's answer when a mapping of the port is someone else's.
constexpr int kUpnpConflict = 718;

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// libminiupnpc puts argument values into the SOAP body as they are; a
// description with markup in it would be cut or would add elements.
std::string XmlText(const char* text) {
  std::string escaped;
  for (const char* c = text; *c != '\0'; ++c) {
    switch (*c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += *c;
    }
  }
  return escaped;
}

// Texts of a SOAP answer, which libminiupnpc hands over with XML's
// predefined entities still in them.
void CopyText(char* to, const char* from) {
  if (to == nullptr) {
    return;
  }
  static const struct {
    const char* entity;
    char character;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string text;
  for (const char* c = from; *c != '\0';) {
    bool replaced = false;
    for (const auto& entry : kEntities) {
      const size_t length = std::strlen(entry.entity);
      if (std::strncmp(c, entry.entity, length) == 0) {
        text += entry.character;
        c += length;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      text += *c++;
    }
  }
  static_cast<void>(std::snprintf(to, kPortCtrlTextSize, "%s", text.c_str()));
}

}  // namespace

struct UpnpPortCtrl::Igd {
  UPNPUrls urls{};
  IGDdatas data{};
  char lanAddress[64] = {};
  std::string externalAddress;

  Igd() = default;
  Igd(const Igd&) = delete;
  Igd& operator=(const Igd&) = delete;
  ~Igd() { FreeUPNPUrls(&urls); }

  const char* control() const { return urls.controlURL; }
  const char* service() const { return data.first.servicetype; }
  // Empty texts when the router has no WANIPv6FirewallControl.
  UpnpFirewallControl firewallControl() const {
    return {urls.controlURL_6FC != nullptr ? urls.controlURL_6FC : "", data.IPv6FC.servicetype};
  }
};

namespace {

// The library answers 2 also for a gateway that is connected but whose
// external address is not public (behind the provider's NAT or a second
// router). Such a router still maps, and the mapping is still needed (with
// the outer router mapped too); leaving it out would hide the very reason the
// internet cannot reach the port, which the listener tells the owner.
bool ConnectedBehindAnotherNat(const UpnpPortCtrl::Igd& igd, const std::string& external) {
  const AddressReach reach = ClassifyExternalAddress(external);
  if (reach == AddressReach::kPublic || reach == AddressReach::kUnknown) {
    return false;
  }
  char status[64] = {};
  char lastError[64] = {};
  unsigned int uptime = 0;
  return UPNP_GetStatusInfo(igd.control(), igd.service(), status, &uptime, lastError) ==
             UPNPCOMMAND_SUCCESS &&
         (std::strcmp(status, "Connected") == 0 || std::strcmp(status, "Up") == 0);
}

}  // namespace

UpnpPortCtrl::UpnpPortCtrl() = default;
UpnpPortCtrl::~UpnpPortCtrl() = default;

int UpnpPortCtrl::init() {
  if (igd_) {
    return kPortCtrlOk;  // the URLs are kept for the object's life
  }
  int error = UPNPDISCOVER_SUCCESS;
  // The library waits at least a second per device type it searches for,
  // one type after another, until one answers: its default list of four
  // types made a network without a router cost 8 s. A router answers a
  // search for its own device type, so the two gateway device types are
  // searched for, sharing kUpnpDiscoveryWaitMs.
  static const char* const kRouterTypes[] = {
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
      nullptr,
  };
  constexpr int kTypes = static_cast<int>(sizeof kRouterTypes / sizeof kRouterTypes[0]) - 1;
  UPNPDev* devices = upnpDiscoverDevices(kRouterTypes, kUpnpDiscoveryWaitMs / kTypes, nullptr, nullptr,
                                         UPNP_LOCAL_PORT_ANY, 0, 2, &error, 0);
  if (devices == nullptr) {
    if (error == UPNPDISCOVER_MEMORY_ERROR) {
      return kPortCtrlDiscoveryFailed;
    }
    // Nobody answered, or the search could not be sent (no network yet, as
    // at boot): either way no router now, and a probe may try again later.
    initialized_ = true;
    return kPortCtrlOk;
  }
  auto igd = std::make_unique<Igd>();
#if MINIUPNPC_API_VERSION >= 18
  char wanAddress[64] = {};
  const int status = UPNP_GetValidIGD(devices, &igd->urls, &igd->data, igd->lanAddress,
                                      sizeof igd->lanAddress, wanAddress, sizeof wanAddress);
#else
  const int status =
      UPNP_GetValidIGD(devices, &igd->urls, &igd->data, igd->lanAddress, sizeof igd->lanAddress);
#endif
  freeUPNPDevlist(devices);
  initialized_ = true;
  // 1 is a connected Internet gateway in every API version; other non-zero
  // answers still filled in the URLs, which the Igd destructor frees.
  char external[40] = {};
  const bool known =
      (status == 1 || status == 2) &&
      UPNP_GetExternalIPAddress(igd->control(), igd->service(), external) == UPNPCOMMAND_SUCCESS;
  if (status != 1 && !(status == 2 && ConnectedBehindAnotherNat(*igd, known ? external : ""))) {
    return kPortCtrlOk;
  }
  if (known) {
    igd->externalAddress = external;
  }
  igd_ = std::move(igd);
  return kPortCtrlOk;
}

int UpnpPortCtrl::isExist(bool& found) {
  found = false;
  if (!initialized_) {
    return kPortCtrlNotInitialized;
  }
  found = igd_ != nullptr;
  return kPortCtrlOk;
}

int UpnpPortCtrl::isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort,
                              char*& description, int port, bool tcp) {
  exists = false;
  enabled = false;
  internalPort = 0;
  if (!initialized_) {
    return kPortCtrlNotInitialized;
  }
  if (!igd_) {
    return kPortCtrlNoRouter;
  }
  if (!ValidPort(port)) {
    return kPortCtrlInvalidArgument;
  }
  char portText[8];
  static_cast<void>(std::snprintf(portText, sizeof portText, "%d", port));
  // Sizes as the library documents them, with room to spare.
  char entryClient[64] = {};
  char entryPort[16] = {};
  char entryDescription[96] = {};
  char entryEnabled[16] = {};
  char entryLease[32] = {};
  const int result = UPNP_GetSpecificPortMappingEntry(igd_->control(), igd_->service(), portText,
                                                      tcp ? "TCP" : "UDP", nullptr, entryClient, entryPort,
                                                      entryDescription, entryEnabled, entryLease);
  if (result != UPNPCOMMAND_SUCCESS) {
    return UpnpCommandAnswer(result);
  }
  exists = true;
  enabled = std::strcmp(entryEnabled, "1") == 0;
  internalPort = std::atoi(entryPort);
  CopyText(client, entryClient);
  CopyText(description, entryDescription);
  return kPortCtrlOk;
}

int UpnpPortCtrl::openPort(int externalPort, int internalPort, const char* description, bool tcp,
                           bool overwrite) {
  if (!initialized_) {
    return kPortCtrlNotInitialized;
  }
  if (!igd_) {
    return kPortCtrlNoRouter;
  }
  if (!ValidPort(externalPort) || !ValidPort(internalPort) || description == nullptr) {
    return kPortCtrlInvalidArgument;
  }
  char external[8];
  char internal[8];
  static_cast<void>(std::snprintf(external, sizeof external, "%d", externalPort));
  static_cast<void>(std::snprintf(internal, sizeof internal, "%d", internalPort));
  const char* protocol = tcp ? "TCP" : "UDP";
  const std::string text = XmlText(description);
  // Lease "0": the mapping stays until deleted (the listener refreshes it).
  int result = UPNP_AddPortMapping(igd_->control(), igd_->service(), external, internal, igd_->lanAddress,
                                   text.c_str(), protocol, nullptr, "0");
  if (result == kUpnpConflict && overwrite) {
    // Another client holds the port: take it over.
    UPNP_DeletePortMapping(igd_->control(), igd_->service(), external, protocol, nullptr);
    result = UPNP_AddPortMapping(igd_->control(), igd_->service(), external, internal, igd_->lanAddress,
                                 text.c_str(), protocol, nullptr, "0");
  }
  PinholeLease held;
  if (result == UPNPCOMMAND_SUCCESS && FindPinhole(externalPort, tcp, held)) {
    // The refresh: the mapping's answer stays the answer.
    static_cast<void>(OpenUpnpPinhole(igd_->firewallControl(), externalPort, tcp));
  }
  return UpnpCommandAnswer(result);
}

int UpnpPortCtrl::closePort(int port, bool tcp) {
  if (!initialized_) {
    return kPortCtrlNotInitialized;
  }
  if (!igd_) {
    return kPortCtrlNoRouter;
  }
  if (!ValidPort(port)) {
    return kPortCtrlInvalidArgument;
  }
  char portText[8];
  static_cast<void>(std::snprintf(portText, sizeof portText, "%d", port));
  return UpnpCommandAnswer(
      UPNP_DeletePortMapping(igd_->control(), igd_->service(), portText, tcp ? "TCP" : "UDP", nullptr));
}

int UpnpPortCtrl::openPinhole(int port, bool tcp) {
  if (!initialized_) {
    return kPortCtrlNotInitialized;
  }
  return igd_ ? OpenUpnpPinhole(igd_->firewallControl(), port, tcp) : kPortCtrlNoRouter;
}

int UpnpPortCtrl::closePinhole(int port, bool tcp) {
  if (!initialized_) {
    return kPortCtrlNotInitialized;
  }
  // Deleted where it was made, even when no router answered the discovery now.
  return CloseUpnpPinhole(port, tcp);
}

int UpnpPortCtrl::PinholeService() const {
  return igd_ ? UpnpPinholeService(igd_->firewallControl()) : kPortCtrlNoRouter;
}

std::string UpnpPortCtrl::RouterUrl() const {
  return igd_ && igd_->urls.rootdescURL != nullptr ? igd_->urls.rootdescURL : "";
}

std::string UpnpPortCtrl::LanAddress() const { return igd_ ? igd_->lanAddress : ""; }

std::string UpnpPortCtrl::ExternalAddress() const { return igd_ ? igd_->externalAddress : ""; }

std::string UrlHost(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  if (start < url.size() && url[start] == '[') {
    const std::size_t close = url.find(']', start);
    return close == std::string::npos ? "" : url.substr(start + 1, close - start - 1);
  }
  const std::size_t end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

RouterPath UpnpPortCtrl::path() const {
  RouterPath out;
  out.protocol = "UPnP";
  if (igd_) {
    out.lanAddress = igd_->lanAddress;
    // The control point is where the router answers on this network.
    out.routerAddress = UrlHost(igd_->control() != nullptr ? igd_->control() : "");
    out.descriptionUrl = RouterUrl();
    out.externalAddress = igd_->externalAddress;
  }
  return out;
}

}  // namespace obgw
