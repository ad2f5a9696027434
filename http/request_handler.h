// The per-request handler. A fresh one serves each request of a connection:
// serve runs beginRequest, the operation of the request's method, then
// endRequest. Every method operation of this base class refuses the request
// with "501 Not Implemented" and a warning event; the gateway's own handler
// overrides the methods it serves.
#pragma once

#include <cstdint>

#include "common/shared_string.h"

namespace obgw {

class ConfigStore;
class EventSink;
class HttpConnection;
class ResponseWriter;

// What the connection lends the handler of one request while it runs, and
// what the handler leaves for the access line.
struct RequestContext {
  ResponseWriter& response;
  ConfigStore& config;
  EventSink& events;
  // The client's address, as the warnings name it.
  SharedString peerAddress;
  // Set by finishHeaders: the request's access line is due, with this
  // status and note; the connection writes it once the answer is done, with
  // the body bytes that went.
  bool accessLineDue = false;
  std::int32_t accessStatus = 0;
  SharedString accessNote;
};

class RequestHandler {
 public:
  explicit RequestHandler(HttpConnection& connection) : connection(connection) {}
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Serves one request within context: beginRequest, the operation of
  // method (onOtherMethod for one it does not know; methods are matched
  // exactly), endRequest. Nothing runs for an empty method.
  void serve(RequestContext& context, const SharedString& method);

  // Whether finishHeaders asks for an access log line. True.
  virtual bool logsAccess();
  // Empties logNote; true lets the method operation run.
  virtual bool beginRequest();
  // Called after the method operation. Does nothing.
  virtual void endRequest();
  virtual ~RequestHandler();

  // Each writes its response itself and switches keep-alive off when the
  // connection is not to be reused.
  virtual void onGet();
  virtual void onPost();
  virtual void onOptions();
  virtual void onHead();
  virtual void onPut();
  virtual void onDelete();
  virtual void onTrace();
  virtual void onConnect();
  virtual void onOtherMethod();

  // statusCode becomes the leading number of status ("404 Not Found"), then
  // the status line and Date. True when everything was sent; false outside
  // serve.
  bool sendStatus(const char* status);
  // A status without a body that closes the connection: keep-alive off, the
  // status line and Date, the access log line, "Connection: close".
  bool sendSimpleStatus(const char* status);
  // Asks for the access log line (when logsAccess()) with statusCode and
  // logNote, then ends the head.
  bool finishHeaders();

  // What the access log line reports for this request.
  std::int32_t statusCode = 0;
  SharedString logNote;
  HttpConnection& connection;

 protected:
  // Warning "Illegal access attempted from host: <peer>" and a 501 refusal.
  void refuseMethod();

 private:
  // The request being served; null outside serve.
  RequestContext* context_ = nullptr;
};

}  // namespace obgw
