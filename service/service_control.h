// The process entry of obgw and the routines that the service dispatcher
// calls: the service entry routine, the control handler and the console
// control handler. The GatewayService operations behind them are declared
// in service/gateway_service.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "service/gateway_service.h"

namespace obgw {

// Parses the options into service and carries out the chosen mode: 0 when
// the mode succeeded, 1 otherwise.
int ServiceProcessEntry(GatewayService& service, int argc, char** argv);

// The service entry routine of the dispatch table; serves the current
// service.
void ServiceMain(int argc, char** argv);

// The extended control handler; context is the GatewayService.
std::uint32_t ControlHandler(std::uint32_t control, std::uint32_t eventType, void* eventData, void* context);

// Handles a system shut-down (CTRL_SHUTDOWN_EVENT): stops the current
// service and waits until its run has ended. False for any other event or
// when no service is being dispatched.
bool ConsoleCtrlHandler(std::uint32_t controlType);

// "<text of errno> (0x<errno in hex>)" into buffer (256 bytes in the
// callers); empty when the text plus 14 characters would not fit.
char* FormatSystemError(char* buffer, std::size_t size);

// The service the dispatcher serves: set only while StartDispatcher runs.
GatewayService* CurrentService();
void SetCurrentService(GatewayService* service);

}  // namespace obgw
