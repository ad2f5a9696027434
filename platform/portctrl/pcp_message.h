// The Port Control Protocol's messages that the router control sends and
// reads (RFC 6887): ANNOUNCE to find a PCP server, MAP to forward a port.
// Building and reading only; no sockets here, so the reader can be fuzzed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace obgw {

inline constexpr std::uint16_t kPcpServerPort = 5351;
inline constexpr std::uint8_t kPcpVersion = 2;
inline constexpr std::uint8_t kPcpOpcodeAnnounce = 0;
inline constexpr std::uint8_t kPcpOpcodeMap = 1;
// IANA protocol numbers, as MAP carries them.
inline constexpr std::uint8_t kPcpProtocolTcp = 6;
inline constexpr std::uint8_t kPcpProtocolUdp = 17;
// A server never sends more (RFC 6887, 7).
inline constexpr std::size_t kPcpMaxMessage = 1100;

// Result codes a server answers (RFC 6887, 7.4).
enum PcpResult : std::uint8_t {
  kPcpSuccess = 0,
  kPcpUnsuppVersion = 1,
  kPcpNotAuthorized = 2,
  kPcpMalformedRequest = 3,
  kPcpUnsuppOpcode = 4,
  kPcpUnsuppOption = 5,
  kPcpMalformedOption = 6,
  kPcpNetworkFailure = 7,
  kPcpNoResources = 8,
  kPcpUnsuppProtocol = 9,
  kPcpUserExQuota = 10,
  kPcpCannotProvideExternal = 11,
  kPcpAddressMismatch = 12,
  kPcpExcessiveRemotePeers = 13,
};

using PcpNonce = std::array<std::uint8_t, 12>;

struct PcpMapRequest {
  PcpNonce nonce{};
  std::uint8_t protocol = kPcpProtocolTcp;
  std::uint16_t internalPort = 0;
  std::uint16_t suggestedExternalPort = 0;
  // This host's IPv4 address as the server sees it, network byte order.
  std::uint32_t clientAddress = 0;
  // 0 deletes the mapping.
  std::uint32_t lifetime = 0;
  // Ask for the suggested external port or nothing: the gateway publishes
  // the port it listens on, so another port is of no use to it.
  bool preferFailure = true;
};

// An ANNOUNCE request from clientAddress (network byte order).
std::vector<std::uint8_t> BuildPcpAnnounce(std::uint32_t clientAddress);
std::vector<std::uint8_t> BuildPcpMap(const PcpMapRequest& request);

struct PcpResponse {
  // 2 for PCP; 0 when a server that speaks only NAT-PMP answered (its
  // result is then "unsupported version", and NAT-PMP is the way to go).
  std::uint8_t version = 0;
  std::uint8_t opcode = 0;
  std::uint8_t result = 0;
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  // MAP only.
  PcpNonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internalPort = 0;
  std::uint16_t externalPort = 0;
  // The assigned external address as text: dotted for an IPv4-mapped
  // address, else IPv6 text.
  std::string externalAddress;
};

// Reads a response datagram. False when it is not a PCP response (too short,
// not a response, a length PCP does not allow) or a MAP response lacks its
// fields; a version-0 answer is read as far as NAT-PMP defines it.
bool ParsePcpResponse(const std::uint8_t* data, std::size_t size, PcpResponse& out);

}  // namespace obgw
