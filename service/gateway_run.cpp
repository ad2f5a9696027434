// The gateway's service run: from the start-pending report to the stop.
#include "gateway/session_table.h"
#include "http/gateway_handler.h"
#include "service/event_reporter.h"
#include "service/gateway_service.h"

namespace obgw {

std::uint32_t GatewayService::Run(int /*argc*/, char** /*argv*/) {
  EventReporter events(configStore);

  // The client limit is required.
  const char* maxClientText = configStore.get("MaxClient");
  std::uint32_t maxClients = 0;
  std::uint32_t failure = 0;
  if (maxClientText == nullptr) {
    events.ReportParameterMissing("MaxClient");
    failure = kMaxClientMissing;
  } else if (!DecodeScrambledNumber(maxClientText, maxClients)) {
    events.ReportParameterInvalid("MaxClient");
    failure = kMaxClientNotDecodable;
  } else if (maxClients < kMinClients || maxClients > kMaxClients) {
    events.ReportParameterInvalid("MaxClient");
    failure = kMaxClientOutOfRange;
  }
  if (failure != 0) {
    ReportStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, 0, failure);
    return failure;
  }
  TheSessionTable().setMaxClients(static_cast<std::int32_t>(maxClients));
  InstallGatewayHandlers();

  // A stop requested during start-up ends the run at the next of these
  // checks; running is never reported after it.
  if (StopRequested()) {
    return FinishRun();
  }
  ReportStatus(SERVICE_RUNNING, NO_ERROR, 0, 0);

  // Gateway settings, router and firewall probes, the listening arrangement
  // and the presence log-in join here, each followed by a StopRequested()
  // check.

  // The stop and stopped events exist from construction; from here on the
  // stopped event counts as created, so WaitUntilStopped waits for it.
  stoppedEventCreated_.store(true);
  if (StopRequested()) {
    return FinishRun();
  }

  stopEvent.Wait();
  return FinishRun();
}

std::uint32_t GatewayService::FinishRun() {
  // The stop control's stop-pending report cleared the exit code; a failure
  // reported after it leaves its error.
  const std::uint32_t code = CurrentStatus().win32ExitCode;
  if (code == 0) {
    EventReporter(configStore).ReportStopped();
  }
  stoppedEventCreated_.store(true);
  stoppedEvent.Set();
  return code;
}

}  // namespace obgw
