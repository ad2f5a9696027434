// The access log: one line for a request, built from its request line, the
// status answered, the body bytes that went and a note of the handler's, and
// reported as an event of the source "AccessEventSource" names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/shared_string.h"

namespace obgw {

class ConfigStore;
class EventSink;

// Request lines longer than this are cut in the access log.
inline constexpr std::size_t kAccessLogRequestLineLimit = 2048;

// What the line of one request says.
struct AccessRecord {
  // The client's address as the listener named it.
  const char* address = "";
  bool secure = false;
  const char* requestLine = "";
  std::int32_t status = 0;
  // Body bytes of the response, its head not counted.
  std::int64_t bytes = 0;
  // The request's Range value; empty when it had none.
  const char* range = "";
  const char* note = "";
};

// "<address> - <http or https> \"<request line>\" <status> <bytes>", then
// " \"<range>\"" and " <note>" when they are not empty. A request line
// longer than kAccessLogRequestLineLimit is cut there and followed by
// "...(snip)".
SharedString formatAccessLine(const AccessRecord& record);

// Message 1001 of "AccessEventSource" (nothing when unset), of error type
// for 4xx and 5xx, else information.
void writeAccessLine(ConfigStore& config, EventSink& sink, const char* line, std::int32_t status);

}  // namespace obgw
