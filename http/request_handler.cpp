/*
 * Dispatches one request to the operation for its method and supplies the default answers. serve
 * lends the context to the handler through context_, which the send helpers need; outside serve
 * they send nothing and return false. A response goes out as sendStatus, then finishHeaders, which
 * also marks the access line as due, and serve adds the note at the end.
 */
#include "http/request_handler.h"

#include <cstring>

#include "common/text.h"
#include "events/event_reporter.h"
#include "events/event_throttle.h"
#include "http/response_writer.h"

namespace obgw {

RequestHandler::~RequestHandler() = default;

void RequestHandler::serve(RequestContext& context, const SharedString& method) {
  if (method.isEmpty()) {
    return;
  }
  context_ = &context;
  if (beginRequest()) {
    // Calls through these member pointers are virtual, so an override in a derived handler runs
    // although the table names the base class.
    const struct {
      const char* name;
      void (RequestHandler::*operation)();
    } methods[] = {
        {"GET", &RequestHandler::onGet},         {"POST", &RequestHandler::onPost},
        {"OPTIONS", &RequestHandler::onOptions}, {"HEAD", &RequestHandler::onHead},
        {"PUT", &RequestHandler::onPut},         {"DELETE", &RequestHandler::onDelete},
        {"TRACE", &RequestHandler::onTrace},     {"CONNECT", &RequestHandler::onConnect},
    };
    void (RequestHandler::*chosen)() = &RequestHandler::onOtherMethod;
    for (const auto& entry : methods) {
      // Case matters: "get" matches no entry and goes to onOtherMethod.
      if (std::strcmp(method.c_str(), entry.name) == 0) {
        chosen = entry.operation;
        break;
      }
    }
    (this->*chosen)();
    endRequest();
  }
  if (context.accessLineDue) {
    // The note as the handler left it at the end, not as it stood when the
    // head ended.
    context.accessNote = logNote;
  }
  // The context belongs to the caller and may be gone after this call, so the pointer must not
  // outlive it.
  context_ = nullptr;
}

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
  return context_ != nullptr && context_->response.sendStatusHead(status);
}

bool RequestHandler::sendSimpleStatus(const char* status) {
  statusCode = leadingNumber(status);
  if (context_ != nullptr) {
    // Has to precede finishHeaders, which ends the head: by then the response must know that the
    // connection closes.
    context_->response.disableKeepAlive();
  }
  // If the status line cannot be sent, finishHeaders is skipped and no access line is asked for.
  return sendStatus(status) && finishHeaders();
}

bool RequestHandler::finishHeaders() {
  if (context_ == nullptr) {
    return false;
  }
  if (logsAccess()) {
    // Recorded before the head is ended, so a request whose endHeaders fails still gets its access
    // line.
    context_->accessLineDue = true;
    context_->accessStatus = statusCode;
  }
  return context_->response.endHeaders();
}

void RequestHandler::refuseMethod() {
  if (context_ == nullptr) {
    return;
  }
  SharedString text;
  const SharedString& address = context_->peerAddress;
  text.format("Illegal access attempted from host: %s", address.c_str());
  EventReporter events(context_->config, context_->events);
  (void)ReportNoiseWarning(events, address.c_str(), "Illegal access attempts", text.c_str());
  sendSimpleStatus("501 Not Implemented");
}

}  // namespace obgw
