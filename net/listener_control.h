// The service's view of its listener: what a listener takes from its owner,
// and the few operations the owner calls, without the socket and connection
// headers behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/gateway_settings.h"
#include "net/connection.h"

namespace obgw {

class AccessPolicyLibrary;
class ConfigStore;
class EventSink;
class Listener;
class PortCtrlFactory;

// The gateway-wide modes a listener asks about (the session table keeps them).
class ListeningModes {
 public:
  virtual ~ListeningModes() = default;
  // On-demand listening: the presence client owns the listener, which then
  // listens on the dynamic port range and reports no service state.
  virtual bool onDemand() const = 0;
  // Suspended: mappings are left for the resume.
  virtual bool isSuspended() = 0;
};

// What a listener takes from its owner (the service, or later the presence
// client), copied into the listener when it is made: what the owner learns
// later (a router found again after a resume, a new external address) goes
// to the listeners it makes after that. The objects referred to must outlive
// the listener.
struct ListenerHost {
  ConfigStore& config;
  ListeningModes& modes;
  PortCtrlFactory& portCtrls;
  AccessPolicyLibrary& accessPolicy;
  std::string displayName = {};
  // Dotted IPv4, configured ("ExternalIPAddress") or learned; may be empty.
  std::string externalAddress = {};
  bool routerFound = false;
  // The firewall is active on the external address: the listener binds it.
  bool firewallOnExternalAddress = false;
  // The addresses on which the firewall is active, newest first.
  std::vector<std::string> firewallAddresses = {};
  // The owner's ReportStatus(state, code, 0, specific).
  std::function<void(std::uint32_t state, std::uint32_t code, std::uint32_t specific)> reportStatus = {};
  // Events go here instead of the process's sinks when set (tests).
  EventSink* eventSink = nullptr;
  // Makes the connection of each accepted socket; without one an accepted
  // socket is closed at once.
  ConnectionFactory connections = {};
  // The settings of the owner's latest reading.
  GatewaySettings settings = {};
};

// A new listener, not started, with a ready event.
Listener* CreateListener(const ListenerHost& host);
// StartThread(listener, normal priority); on failure the listener is
// destroyed and false answered.
bool StartListener(Listener* listener);
// StopThread: returns once the listener has closed its socket and mappings,
// and destroys it.
void StopListener(Listener* listener);
// Listener::WaitReady.
std::uint16_t ListenerReadyPort(Listener* listener);

}  // namespace obgw
