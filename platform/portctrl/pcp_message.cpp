/*
 * Writes PCP requests into byte vectors and reads a server's datagram back into PcpResponse. Both
 * builders get a zero-filled message of its final size from Header and then set fields at fixed
 * offsets, so bytes left unset go out as zero. The parser checks the length before each group of
 * fields it reads: first the four bytes any answer needs, then the PCP header, then the MAP part.
 * No state is kept between calls.
 */
#include "platform/portctrl/pcp_message.h"

#include <arpa/inet.h>

#include <cstring>

namespace obgw {

namespace {

constexpr std::size_t kHeaderSize = 24;
// The nonce takes 12 bytes, the protocol 1, padding 3, the two ports 2 each and the external
// address 16, which makes 36.
constexpr std::size_t kMapSize = 36;
constexpr std::uint8_t kResponseBit = 0x80;
constexpr std::uint8_t kOptionPreferFailure = 2;

// The caller must have sized out for both bytes, as nothing here grows it. Port 5351 is 0x14e7 and
// is written as 0x14, 0xe7.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  }
}

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t Get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// An IPv4 address (network byte order) as the IPv4-mapped IPv6 address PCP
// carries: ::ffff:a.b.c.d.
void PutMapped(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t address) {
  // The ten bytes before these must already be zero, which Header's zero-filled vector ensures.
  out[at + 10] = 0xff;
  out[at + 11] = 0xff;
  // The address is already in network order, so its bytes are copied as they lie; Put32 would swap
  // them on a little-endian host.
  std::memcpy(&out[at + 12], &address, 4);
}

std::vector<std::uint8_t> Header(std::uint8_t opcode, std::uint32_t lifetime, std::uint32_t clientAddress,
                                 std::size_t size) {
  std::vector<std::uint8_t> out(size, 0);
  out[0] = kPcpVersion;
  out[1] = opcode;
  Put32(out, 4, lifetime);
  PutMapped(out, 8, clientAddress);
  return out;
}

std::string AddressText(const std::uint8_t* p) {
  static const std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(p, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    static_cast<void>(::inet_ntop(AF_INET, p + 12, text, sizeof text));
  } else {
    static_cast<void>(::inet_ntop(AF_INET6, p, text, sizeof text));
  }
  return text;
}

}  // namespace

std::vector<std::uint8_t> BuildPcpAnnounce(std::uint32_t clientAddress) {
  return Header(kPcpOpcodeAnnounce, 0, clientAddress, kHeaderSize);
}

std::vector<std::uint8_t> BuildPcpMap(const PcpMapRequest& request) {
  const std::size_t size = kHeaderSize + kMapSize + (request.preferFailure ? 4 : 0);
  std::vector<std::uint8_t> out = Header(kPcpOpcodeMap, request.lifetime, request.clientAddress, size);
  std::memcpy(&out[kHeaderSize], request.nonce.data(), request.nonce.size());
  out[kHeaderSize + 12] = request.protocol;
  Put16(out, kHeaderSize + 16, request.internalPort);
  Put16(out, kHeaderSize + 18, request.suggestedExternalPort);
  // Any external address: ::ffff:0.0.0.0.
  PutMapped(out, kHeaderSize + 20, 0);
  if (request.preferFailure) {
    out[kHeaderSize + kMapSize] = kOptionPreferFailure;  // no data, length 0
  }
  return out;
}

bool ParsePcpResponse(const std::uint8_t* data, std::size_t size, PcpResponse& out) {
  // Emptied even when the answer is then refused, so a caller that reuses out sees no fields of an
  // earlier datagram.
  out = PcpResponse{};
  if (data == nullptr || size < 4) {
    return false;
  }
  out.version = data[0];
  if (out.version == 0) {
    // NAT-PMP: version, opcode | 128, 16-bit result.
    if ((data[1] & kResponseBit) == 0) {
      return false;
    }
    out.opcode = static_cast<std::uint8_t>(data[1] & ~kResponseBit);
    const std::uint16_t result = Get16(data + 2);
    // Capped rather than cut to eight bits: a result of 0x0100 would otherwise become 0 and read
    // as success.
    out.result = result > 0xff ? 0xff : static_cast<std::uint8_t>(result);
    return true;
  }
  if (out.version != kPcpVersion || size < kHeaderSize || size > kPcpMaxMessage || size % 4 != 0 ||
      (data[1] & kResponseBit) == 0) {
    return false;
  }
  out.opcode = static_cast<std::uint8_t>(data[1] & ~kResponseBit);
  out.result = data[3];
  out.lifetime = Get32(data + 4);
  out.epoch = Get32(data + 8);
  if (out.opcode != kPcpOpcodeMap) {
    return true;
  }
  // A failed MAP may come back without its opcode fields.
  if (size < kHeaderSize + kMapSize) {
    // A success without these fields would leave no port to use and is refused, while a failure is
    // passed on with nonce, ports and address at their defaults.
    return out.result != kPcpSuccess;
  }
  const std::uint8_t* map = data + kHeaderSize;
  std::memcpy(out.nonce.data(), map, out.nonce.size());
  out.protocol = map[12];
  out.internalPort = Get16(map + 16);
  out.externalPort = Get16(map + 18);
  out.externalAddress = AddressText(map + 20);
  return true;
}

}  // namespace obgw
