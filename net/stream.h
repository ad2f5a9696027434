// The byte stream of a client connection: a plain socket or a TLS channel.
#pragma once

#include <sys/time.h>
#include <cstdint>

namespace obgw {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool IsSecure() = 0;
  virtual bool Close() = 0;
  // Bytes read, 0 when the peer closed, -1 on error.
  virtual std::int32_t Read(void* buffer, std::int32_t length) = 0;
  // True when every byte was sent.
  virtual bool Write(const void* buffer, std::int32_t length) = 0;
  // Positive when data can be read, 0 on timeout, -1 on error; null waits forever.
  virtual std::int32_t WaitReadable(const timeval* timeout) = 0;
};

}  // namespace obgw
