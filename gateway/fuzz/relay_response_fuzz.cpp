// libFuzzer driver for what a media server sends back through the relay: the
// response head as the relay receives it, header look-ups on it, and a
// chunked body read line by line and chunk by chunk as the gateway handler
// relays it. The bytes come through a real socket pair. Run through
// scripts/fuzz.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/config_store.h"
#include "gateway/relay.h"
#include "http/http_connection.h"

namespace {

// No registry and no event source: nothing is reported.
class EmptyConfig : public obgw::ConfigStore {
 public:
  EmptyConfig() : ConfigStore(key_) {}
  const char* get(const char*) override { return nullptr; }

 private:
  obgw::SharedString key_{"HKEY_LOCAL_MACHINE\\Software\\obgw-fuzz"};
};

// The leading hex digits of a chunk-size line, at most 64 KiB here.
std::int32_t ChunkSize(const std::string& line) {
  std::int32_t size = 0;
  for (const char c : line) {
    const int digit = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
    if (digit < 0 || size > 0xFFFF) {
      break;
    }
    size = size * 16 + digit;
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EmptyConfig config;
  if (size > 100000) {
    return 0;  // the socket pair's buffer holds the whole input
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    std::abort();
  }
  const int bufferSize = 1 << 18;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
  if (size > 0 && ::send(pair[0], data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  ::close(pair[0]);  // the target has said everything

  // The relay only switches the client's keep-alive off through it.
  static obgw::HttpConnection client("/usr/sbin/obgw", config, -1, "192.0.2.1");
  obgw::RelayConnection relay(client);
  relay.Attach(pair[1]);
  relay.connected = true;
  if (relay.readResponseHead()) {
    std::int32_t length = 0;
    const char* head = relay.responseHeadBytes(length);
    if (length < 4 || static_cast<std::size_t>(length) > size ||
        std::memcmp(head + length - 4, "\r\n\r\n", 4) != 0) {
      std::abort();
    }
    for (const char* name : {"Transfer-Encoding", "Content-Length", "Connection", "Content-Type", ""}) {
      obgw::SharedString value;
      relay.responseHeader(name, value);
    }
    // The body as a chunked relay reads it.
    std::string line;
    std::vector<char> chunk;
    std::size_t consumed = static_cast<std::size_t>(length);
    while (relay.readLine(line)) {
      consumed += line.size();
      // A line ends at the first LF after a CR (not necessarily right after it).
      if (line.size() < 2 || line.back() != '\n' || line.find('\r') == std::string::npos || consumed > size) {
        std::abort();
      }
      const std::int32_t count = ChunkSize(line);
      if (count == 0) {
        break;
      }
      chunk.resize(static_cast<std::size_t>(count));
      if (!relay.readExact(chunk.data(), count)) {
        break;
      }
      consumed += static_cast<std::size_t>(count);
    }
  }
  relay.closeTarget();
  return 0;
}
