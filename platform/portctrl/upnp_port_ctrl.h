// RouterPortCtrl on libminiupnpc: finds the Internet gateway by SSDP and asks
// it, through its WANIPConnection service, to forward ports to this PC, and,
// where it has IGDv2's WANIPv6FirewallControl, to let IPv6 through to them
// (upnp_pinhole.h).
#pragma once

#include <memory>
#include <string>

#include "platform/portctrl/port_ctrl.h"
#include "platform/portctrl/upnp_answer.h"

namespace obgw {

// The host of a URL ("http://192.168.1.1:5000/ctl" gives "192.168.1.1";
// brackets of an IPv6 host are dropped).
std::string UrlHost(const std::string& url);

class UpnpPortCtrl : public RouterPortCtrl {
 public:
  UpnpPortCtrl();
  UpnpPortCtrl(const UpnpPortCtrl&) = delete;
  UpnpPortCtrl& operator=(const UpnpPortCtrl&) = delete;
  ~UpnpPortCtrl() override;

  int init() override;
  int isExist(bool& found) override;
  int isExistPort(bool& exists, bool& enabled, char*& client, int& internalPort, char*& description, int port,
                  bool tcp) override;
  int openPort(int externalPort, int internalPort, const char* description, bool tcp,
               bool overwrite) override;
  // When this process holds a pinhole for the port, openPort renews it too:
  // the listener's refresh asks for its port again before the lease ends.
  int closePort(int port, bool tcp) override;
  int openPinhole(int port, bool tcp) override;
  int closePinhole(int port, bool tcp) override;
  std::string externalAddress() const override { return ExternalAddress(); }
  RouterPath path() const override;

  // What the last init learned, for the administrator's tool: the router's
  // description URL, this PC's address as the router sees it, and the
  // router's external address (empty when it does not tell).
  std::string RouterUrl() const;
  std::string LanAddress() const;
  std::string ExternalAddress() const;
  // Whether the router takes IPv6 pinholes: kPortCtrlOk or the reason not
  // (as PinholeServiceAnswer); it asks the router.
  int PinholeService() const;

  struct Igd;

 private:
  std::unique_ptr<Igd> igd_;  // set while a connected gateway is known
  bool initialized_ = false;
};

}  // namespace obgw
