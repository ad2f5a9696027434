// libFuzzer driver: a control request body through the parser and every
// field lookup the commands make.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/control_commands.h"
#include "gateway/control_message.h"
#include "gateway/tests/fake_control_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  obgw::testing::FakeControlConnection connection;
  const std::string body(reinterpret_cast<const char*>(data), size);
  connection.request({{"Content-Length", std::to_string(size)}, {"Content-Type", obgw::kControlContentType}},
                     body);
  // The announced length is the input's real size; inputs above kControlMaxBodyLength are refused
  // here and end the run.
  auto message = obgw::openControlMessage(connection, obgw::kControlMaxBodyLength);
  if (!message) {
    return 0;
  }
  obgw::SharedString protocol, version, method, value;
  message->parseStartLine(protocol, version, method);
  // The empty name covers the lookup that can match no key.
  for (const char* name : {"Digest", "SessionID", "Nonce", "ClientAuth", ""}) {
    message->getField(name, value);
  }
  message->beginResponse(protocol.c_str(), version.c_str(), method.get(), "200");
  // A failed or empty lookup leaves value alone, so this escapes the last non-empty value found,
  // whichever name gave it.
  message->addField("Echo", value.c_str());
  message->send();
  return 0;
}
