// The service's view of its listener: what a listener takes from its owner,
// and the few operations the owner calls, without the socket and connection
// headers behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/shared_string.h"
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
// client). The references must outlive the listener; the flags and addresses
// are written before the listener starts.
struct ListenerHost {
  const SharedString& programPath;
  ConfigStore& config;
  const SharedString& displayName;
  const SharedString& externalAddress;
  const bool& routerFound;
  const bool& externalAddressConfigured;
  const bool& firewallOnExternalAddress;
  const std::vector<std::string>& firewallAddresses;
  // The service's ReportStatus(state, code, 0, specific).
  std::function<void(std::uint32_t state, std::uint32_t code, std::uint32_t specific)> reportStatus;
  ListeningModes& modes;
  PortCtrlFactory& portCtrls;
  AccessPolicyLibrary& accessPolicy;
  // Events go here instead of the process's sinks when set (tests).
  EventSink* eventSink = nullptr;
  // Makes the connection of each accepted socket; without one an accepted
  // socket is closed at once.
  ConnectionFactory connections = {};
  // The settings of the owner's latest reading, copied with the host.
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
