#include "http/request_handler.h"

#include "common/text.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "http/http_connection.h"
#include "http/response.h"

namespace obgw {

RequestHandler::~RequestHandler() = default;

bool RequestHandler::logsAccess() { return true; }

bool RequestHandler::beginRequest() {
  logNote.clear();
  return true;
}

void RequestHandler::endRequest() {}

void RequestHandler::onGet() { refuseMethod(); }
void RequestHandler::onPost() { refuseMethod(); }
void RequestHandler::onOptions() { refuseMethod(); }
void RequestHandler::onHead() { refuseMethod(); }
void RequestHandler::onPut() { refuseMethod(); }
void RequestHandler::onDelete() { refuseMethod(); }
void RequestHandler::onTrace() { refuseMethod(); }
void RequestHandler::onConnect() { refuseMethod(); }
void RequestHandler::onOtherMethod() { refuseMethod(); }

bool RequestHandler::sendStatus(const char* status) {
  statusCode = leadingNumber(status);
  return connection.sendStatusHead(status);
}

bool RequestHandler::sendSimpleStatus(const char* status) {
  statusCode = leadingNumber(status);
  connection.disableKeepAlive();
  return sendStatus(status) && finishHeaders();
}

bool RequestHandler::finishHeaders() {
  if (logsAccess()) {
    connection.logAccess(statusCode, bytesSent, logNote.get());
  }
  return connection.endHeaders();
}

void RequestHandler::refuseMethod() {
  SharedString text;
  const SharedString address = connection.peerAddress();
  text.format("Illegal access attempted from host: %s", address.c_str());
  EventReporter events(connection.config(), connection.eventSink());
  (void)ReportNoiseWarning(events, address.c_str(), "Illegal access attempts", text.c_str());
  sendSimpleStatus("501 Not Implemented");
}

}  // namespace obgw
