// libFuzzer driver for what a media server sends back through the relay: the
// response head as the relay receives it, the framing rules on it (status,
// refusal, body framing, reuse), and a chunked body read line by line and
// chunk by chunk as the relay reads it. The bytes come through a real socket
// pair. Run through scripts/fuzz.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/relay_framing.h"
#include "gateway/relay_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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

  obgw::TargetStream stream;
  stream.Attach(pair[1]);
  if (stream.readHead()) {
    std::int32_t length = 0;
    const char* head = stream.headBytes(length);
    if (length < 4 || static_cast<std::size_t>(length) > size ||
        std::memcmp(head + length - 4, "\r\n\r\n", 4) != 0) {
      std::abort();
    }
    const int status = obgw::relayStatusOfHead(head, length);
    if (status < 0 || status > 999) {
      std::abort();
    }
    for (const bool headRequest : {false, true}) {
      obgw::BodyFraming framing;
      (void)obgw::relayHeadRefusal(head, length, headRequest, status, framing);
    }
    obgw::SharedString transferEncoding;
    obgw::SharedString contentLength;
    obgw::SharedString connection;
    stream.header("Transfer-Encoding", transferEncoding);
    stream.header("Content-Length", contentLength);
    stream.header("Connection", connection);
    (void)obgw::relayResponseFraming(false, status, transferEncoding.c_str(), contentLength.c_str());
    (void)obgw::relayHeadAllowsReuse(head, connection.c_str());
    for (const char* name : {"Content-Type", ""}) {
      obgw::SharedString value;
      stream.header(name, value);
    }
    // The body as a chunked relay reads it, in pieces.
    std::string line;
    std::vector<char> piece(obgw::TargetStream::PieceSize);
    std::size_t consumed = static_cast<std::size_t>(length);
    while (stream.readLine(line)) {
      consumed += line.size();
      // A line ends at the first LF after a CR (not necessarily right after it).
      if (line.size() < 2 || line.back() != '\n' || line.find('\r') == std::string::npos || consumed > size) {
        std::abort();
      }
      std::uint64_t missing = obgw::relayChunkSize(line);
      if (missing == 0) {
        break;
      }
      bool whole = true;
      while (whole && missing > 0) {
        const auto want = static_cast<std::int32_t>(std::min<std::uint64_t>(missing, piece.size()));
        whole = stream.readExact(piece.data(), want);
        missing -= static_cast<std::uint64_t>(want);
        consumed += whole ? static_cast<std::size_t>(want) : 0;
      }
      if (!whole) {
        break;
      }
      if (consumed > size) {
        std::abort();
      }
    }
  }
  stream.end();
  return 0;
}
