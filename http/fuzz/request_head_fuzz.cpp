// libFuzzer driver for the request head: request line, header lookup, the
// framing checks (as a request and as a response head), the access line.
// Build with clang (the request_head_fuzz target) and run:
// request_head_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/text.h"
#include "config/config_store.h"
#include "http/http_connection.h"
#include "http/message_framing.h"

namespace {

// No registry and no event source: nothing is reported.
class EmptyConfig : public obgw::ConfigStore {
 public:
  EmptyConfig() : ConfigStore(key_) {}
  const char* get(const char*) override { return nullptr; }

 private:
  obgw::SharedString key_{"HKEY_LOCAL_MACHINE\\Software\\obgw-fuzz"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EmptyConfig config;
  obgw::HttpConnection connection("/usr/sbin/obgw", config, -1, "192.0.2.1");
  // The head arrives in pieces, as the request loop reads it.
  obgw::RequestHead& head = connection.requestHead();
  for (std::size_t at = 0; at < size; at += 512) {
    head.append(data + at, static_cast<std::uint32_t>(size - at < 512 ? size - at : 512));
  }
  if (head.length != size ||
      (head.isComplete() && (head.headEnd > size || head.headEnd < 4 ||
                             std::memcmp(head.data.get() + head.headEnd - 4, "\r\n\r\n", 4) != 0))) {
    std::abort();
  }
  const std::string before(head.data ? head.data.get() : "", head.length);
  obgw::SharedString method;
  obgw::SharedString target;
  obgw::HttpVersion version = obgw::HttpVersion::None;
  connection.parseRequestLine(method, target, version);
  for (const char* name : {"Connection", "Keep-Alive", "Content-Length", "Range", "Host", ""}) {
    obgw::SharedString value;
    connection.getHeader(name, value);
  }
  // A head the check lets through frames its body as the lookup reads it.
  obgw::BodyFraming framing;
  if (obgw::checkRequestHead(head.data.get(), head.headEnd, framing) == obgw::FramingFault::None) {
    obgw::SharedString value;
    std::uint64_t looked = 0;
    if (framing.hasLength &&
        (framing.transferEncoding || !connection.getHeader("Content-Length", value) ||
         !obgw::parseWholeNumber(value.c_str(), 0, UINT64_MAX, looked) || looked != framing.length)) {
      std::abort();
    }
  }
  (void)obgw::checkResponseHead(head.data.get(), head.headEnd, framing);
  std::int32_t length = 0;
  connection.getContentLength(length);
  obgw::SharedString line;
  connection.buildAccessLine(line, 501, 0, "note");
  // Lookups never change the head.
  if (std::string(head.data ? head.data.get() : "", head.length) != before) {
    std::abort();
  }
  return 0;
}
