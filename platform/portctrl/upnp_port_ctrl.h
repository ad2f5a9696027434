// RouterPortCtrl on libminiupnpc: finds the Internet gateway by SSDP and asks
// it, through its WANIPConnection service, to forward ports to this PC.
#pragma once

#include <memory>
#include <string>

#include "platform/portctrl/port_ctrl.h"

namespace obgw {

// How long init waits for SSDP answers. Routers answer within a few hundred
// milliseconds; the wait bounds a probe when there is none.
inline constexpr int kUpnpDiscoveryWaitMs = 2000;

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
  int closePort(int port, bool tcp) override;
  std::string externalAddress() const override { return ExternalAddress(); }

  // What the last init learned, for the administrator's tool: the router's
  // description URL, this PC's address as the router sees it, and the
  // router's external address (empty when it does not tell).
  std::string RouterUrl() const;
  std::string LanAddress() const;
  std::string ExternalAddress() const;

 private:
  struct Igd;
  std::unique_ptr<Igd> igd_;  // set while a connected gateway is known
  bool initialized_ = false;
};

}  // namespace obgw
