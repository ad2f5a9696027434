// The per-request handler. A fresh one serves each request of a connection;
// the connection calls beginRequest, the operation of the request's method,
// then endRequest. Every method operation of this base class refuses the
// request with "501 Not Implemented" and a warning event; the gateway's own
// handler overrides the methods it serves.
#pragma once

#include <cstdint>

#include "common/shared_string.h"

namespace obgw {

class HttpConnection;

class RequestHandler {
 public:
  explicit RequestHandler(HttpConnection& connection) : connection(connection) {}
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Whether finishHeaders writes an access log line. True.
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
  // the connection's sendStatusHead. True when everything was sent.
  bool sendStatus(const char* status);
  // A status without a body that closes the connection: keep-alive off, the
  // status line and Date, the access log line, "Connection: close".
  bool sendSimpleStatus(const char* status);
  // The access log line (when logsAccess()) from statusCode, bytesSent and
  // logNote, then the connection's endHeaders.
  bool finishHeaders();

  // What the access log line reports for this request.
  std::int32_t statusCode = 0;
  std::int32_t bytesSent = 0;
  SharedString logNote;
  HttpConnection& connection;

 protected:
  // Warning "Illegal access attempted from host: <peer>" and a 501 refusal.
  void refuseMethod();
};

}  // namespace obgw
