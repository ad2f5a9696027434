#include "http/relay.h"

#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/os/event_log.h"
#include "service/event_reporter.h"

namespace obgw {

namespace {

std::atomic<EventSink*> g_eventSink{nullptr};

}  // namespace

void SetGatewayEventSink(EventSink* sink) { g_eventSink.store(sink); }

EventSink& GatewayEventSink() {
  EventSink* sink = g_eventSink.load();
  return sink != nullptr ? *sink : SystemEventSink();
}

RelayConnection::~RelayConnection() { closeTarget(); }

void RelayConnection::reportError(const char* text) {
  EventReporter(clientConnection.config(), GatewayEventSink()).ReportText(EVENTLOG_ERROR_TYPE, text);
}

bool RelayConnection::connectTarget(const sockaddr_in& address) {
  closeTarget();
  // A head left by a relay that stopped early belongs to the old target.
  resetResponseHead();
  if (!Create(AF_INET, SOCK_STREAM, IPPROTO_TCP, SD_BOTH)) {
    SharedString text;
    text.format("socket() cant open err = %d", LastSocketError());
    reportError(text.c_str());
    clientConnection.sendBodylessResponse("503 Service Unavailable");
    return false;
  }
  if (!Connect(address)) {
    const int error = LastSocketError();
    Close();
    SharedString text;
    text.format("target server cant connect err = %d", error);
    reportError(text.c_str());
    clientConnection.sendBodylessResponse("500 Internal Server Error");
    return false;
  }
  connected = true;
  return true;
}

void RelayConnection::closeTarget() {
  if (connected) {
    connected = false;
    Close();
  }
}

bool RelayConnection::sendToTarget(const void* data, std::int32_t length) {
  if (SendAll(data, length) != length) {
    clientConnection.disableKeepAlive();
    return false;
  }
  return true;
}

std::int32_t RelayConnection::readFromTarget(void* buffer, std::int32_t maximum) {
  if (buffer == nullptr || maximum < 1) {
    return 0;
  }
  if (responseHead.isComplete() && responseHead.bodyPosition < responseHead.length) {
    const std::uint32_t count =
        std::min(static_cast<std::uint32_t>(maximum), responseHead.length - responseHead.bodyPosition);
    std::memcpy(buffer, responseHead.data.get() + responseHead.bodyPosition, count);
    responseHead.bodyPosition += count;
    return static_cast<std::int32_t>(count);
  }
  const std::int32_t count = Receive(buffer, maximum, 0);
  if (count < 0) {
    clientConnection.disableKeepAlive();
  }
  return count;
}

bool RelayConnection::readResponseHead() {
  char piece[PieceSize];
  while (!responseHead.isComplete()) {
    const std::int32_t count = Receive(piece, PieceSize, 0);
    if (count <= 0) {
      clientConnection.disableKeepAlive();
      return false;
    }
    responseHead.append(piece, static_cast<std::uint32_t>(count));
  }
  return true;
}

const char* RelayConnection::responseHeadBytes(std::int32_t& length) const {
  length = static_cast<std::int32_t>(responseHead.headEnd);
  return responseHead.data.get();
}

bool RelayConnection::responseHeader(const char* name, SharedString& out) const {
  return findHeaderField(responseHead.data.get(), responseHead.headEnd, name, out);
}

bool RelayConnection::readLine(std::string& line) {
  line.clear();
  bool sawCr = false;
  for (;;) {
    char c = 0;
    const std::int32_t count = readFromTarget(&c, 1);
    if (count <= 0) {
      clientConnection.disableKeepAlive();
      return false;
    }
    line.push_back(c);
    if (c == '\n' && sawCr) {
      return true;
    }
    sawCr = sawCr || c == '\r';
  }
}

bool RelayConnection::readExact(void* buffer, std::int32_t count) {
  auto* bytes = static_cast<char*>(buffer);
  std::int32_t got = 0;
  while (got < count) {
    const std::int32_t n = readFromTarget(bytes + got, count - got);
    if (n <= 0) {
      clientConnection.disableKeepAlive();
      return false;
    }
    got += n;
  }
  return true;
}

}  // namespace obgw
