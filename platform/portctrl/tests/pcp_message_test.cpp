// PCP messages as the RFC lays them out, the reader's refusals, the
// protocol order setting and the lease table.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "platform/portctrl/pcp_message.h"
#include "platform/portctrl/port_ctrl.h"
#include "platform/portctrl/router_port_ctrl.h"

namespace obgw {
namespace {

// Taking int lets a caller mix literals with computed values such as externalPort >> 8, which a
// braced list of bytes would refuse as narrowing; the cast then keeps the low 8 bits.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (const int v : values) {
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// A MAP answer: header, then nonce, protocol, ports and ::ffff:45.231.0.1.
std::vector<std::uint8_t> MapAnswer(std::uint8_t result, std::uint16_t externalPort,
                                    std::uint8_t firstNonce) {
  // The last eight bytes are lifetime 30 and epoch 4 * 256 + 210 = 1234; the resize then
  // zero-fills the rest of the header up to offset 24.
  std::vector<std::uint8_t> out = Bytes({2, 0x81, 0, result, 0, 0, 0, 30, 0, 0, 4, 210});
  out.resize(24, 0);
  // The nonce counts up from firstNonce, so 0xa0 puts 0xa0 to 0xab at offsets 24 to 35.
  for (int i = 0; i < 12; ++i) {
    out.push_back(static_cast<std::uint8_t>(firstNonce + i));
  }
  // The internal port is fixed at 0xe800 = 59392. These 24 bytes bring the answer to 24 + 12 + 24
  // = 60.
  const auto rest = Bytes(
      {6,    0,    0,  0,   0xe8, 0x00, externalPort >> 8, externalPort & 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0xff, 0xff, 45, 231, 0,    1});
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(PcpMessage, MapRequestHasTheRfcLayout) {
  PcpMapRequest request;
  for (int i = 0; i < 12; ++i) {
    request.nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  }
  request.internalPort = 59392;
  request.suggestedExternalPort = 59393;
  // inet_addr gives network byte order, so the address bytes must appear in the message in the
  // order they are written here.
  request.clientAddress = inet_addr("192.168.231.2");
  request.lifetime = 7200;
  const std::vector<std::uint8_t> bytes = BuildPcpMap(request);
  ASSERT_EQ(bytes.size(), 64u);  // header 24, MAP 36, PREFER_FAILURE 4
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], kPcpOpcodeMap);
  // Numbers go out high byte first: 7200 is 0x1c20, so bytes 6 and 7 hold 0x1c and 0x20.
  EXPECT_EQ((bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7], 7200);
  // The client address fills offsets 8 to 23 as an IPv4-mapped IPv6 address; the ffff mark and the
  // IPv4 part are compared here.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 18, bytes.begin() + 24),
            Bytes({0xff, 0xff, 192, 168, 231, 2}));
  EXPECT_EQ(bytes[24], 0xa0);
  EXPECT_EQ(bytes[35], 0xab);
  EXPECT_EQ(bytes[36], kPcpProtocolTcp);
  EXPECT_EQ((bytes[40] << 8) | bytes[41], 59392);
  EXPECT_EQ((bytes[42] << 8) | bytes[43], 59393);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 54, bytes.begin() + 60),
            Bytes({0xff, 0xff, 0, 0, 0, 0}));
  EXPECT_EQ(bytes[60], 2);  // PREFER_FAILURE, no data
  EXPECT_EQ(bytes[62] | bytes[63], 0);

  request.lifetime = 0;
  // The option was on above without being asked for. Turning it off leaves 24 + 36 = 60 bytes, and
  // an announce is the bare header.
  request.preferFailure = false;
  EXPECT_EQ(BuildPcpMap(request).size(), 60u);
  EXPECT_EQ(BuildPcpAnnounce(request.clientAddress).size(), 24u);
}

TEST(PcpMessage, ReadsMapAndNatPmpAnswers) {
  const std::vector<std::uint8_t> map = MapAnswer(kPcpSuccess, 59392, 0xa0);
  PcpResponse response;
  ASSERT_TRUE(ParsePcpResponse(map.data(), map.size(), response));
  EXPECT_EQ(response.version, 2);
  EXPECT_EQ(response.opcode, kPcpOpcodeMap);
  EXPECT_EQ(response.result, kPcpSuccess);
  EXPECT_EQ(response.lifetime, 30u);
  EXPECT_EQ(response.epoch, 1234u);
  EXPECT_EQ(response.nonce[0], 0xa0);
  EXPECT_EQ(response.internalPort, 59392);
  EXPECT_EQ(response.externalPort, 59392);
  EXPECT_EQ(response.externalAddress, "45.231.0.1");

  std::vector<std::uint8_t> v6 = map;
  // Clearing all of offsets 44 to 59 also removes the ffff mark, so the address must now be read
  // as plain IPv6.
  for (int i = 44; i < 60; ++i) {
    v6[i] = 0;
  }
  v6[44] = 0x20;
  v6[45] = 0x01;
  v6[59] = 1;
  ASSERT_TRUE(ParsePcpResponse(v6.data(), v6.size(), response));
  EXPECT_EQ(response.externalAddress, "2001::1");

  // A server that speaks only NAT-PMP answers "unsupported version".
  const auto natpmp = Bytes({0, 0x81, 0, 1, 0, 0, 0, 5});
  // At 8 bytes this is shorter than a PCP header, so the reader can't demand 24 bytes of a version
  // 0 answer.
  ASSERT_TRUE(ParsePcpResponse(natpmp.data(), natpmp.size(), response));
  EXPECT_EQ(response.version, 0);
  EXPECT_EQ(response.result, kPcpUnsuppVersion);
}

TEST(PcpMessage, RefusesWhatIsNotAnAnswer) {
  const std::vector<std::uint8_t> map = MapAnswer(kPcpSuccess, 59392, 0);
  std::vector<std::uint8_t> request = map;
  request[1] = kPcpOpcodeMap;  // the R bit clear: a request
  std::vector<std::uint8_t> version3 = map;
  version3[0] = 3;
  std::vector<std::uint8_t> odd = map;
  odd.push_back(0);
  // 40 bytes is a multiple of 4 and holds the whole header, so the cut before the ports is the
  // only reason to refuse it.
  const std::vector<std::uint8_t> shortMap(map.begin(), map.begin() + 40);
  std::vector<std::uint8_t> huge = map;
  huge.resize(kPcpMaxMessage + 4, 0);
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } kCases[] = {
      {"empty", {}},
      {"three bytes", Bytes({2, 0x81, 0})},
      {"a request", request},
      {"version 3", version3},
      {"length not a multiple of 4", odd},
      {"successful MAP without its fields", shortMap},
      {"longer than a server may send", huge},
  };
  for (const auto& c : kCases) {
    PcpResponse response;
    // For the empty case data() may be null, so the size has to be checked before a byte is read.
    EXPECT_FALSE(ParsePcpResponse(c.bytes.data(), c.bytes.size(), response)) << c.what;
  }
}

// Words may be split by blanks or commas and written in either case, but each must match whole and
// appear once.
TEST(RouterProtocols, ParsesTheSetting) {
  using P = RouterProtocol;
  const struct {
    const char* text;
    bool ok;
    std::vector<P> order;
  } kCases[] = {
      {"upnp pcp natpmp", true, {P::kUpnp, P::kPcp, P::kNatPmp}},
      {"NATPMP,pcp", true, {P::kNatPmp, P::kPcp}},
      {" pcp ", true, {P::kPcp}},
      {"", false, {}},
      {"upnp upnp", false, {}},
      {"upnp igd", false, {}},
      {"pcpx", false, {}},
  };
  for (const auto& c : kCases) {
    std::vector<P> order;
    EXPECT_EQ(ParseRouterProtocols(c.text, order), c.ok) << c.text;
    // The order must stay empty after a refusal, even for "upnp upnp", whose first word is valid.
    EXPECT_EQ(order, c.order) << c.text;
  }
}

// The table outlives the test, so the test needs it empty at the start and removes each lease it
// notes.
TEST(RouterLeases, ShortestHeldLeaseAndLookup) {
  EXPECT_EQ(ShortestRouterLease(), 0u);
  RouterLease lease;
  lease.protocol = "PCP";
  lease.internalPort = 59392;
  lease.client = "192.168.231.2";
  lease.seconds = 120;
  NoteRouterLease(59392, true, lease);
  // Reusing the object also shows that the table keeps its own copy: the first lease must still
  // answer 120 below.
  lease.seconds = 30;
  NoteRouterLease(59393, true, lease);
  EXPECT_EQ(ShortestRouterLease(), 30u);
  RouterLease found;
  ASSERT_TRUE(FindRouterLease(59392, true, found));
  EXPECT_EQ(found.client, "192.168.231.2");
  // The key is the port together with the flag, so the same port with the other flag is a
  // different lease.
  EXPECT_FALSE(FindRouterLease(59392, false, found));
  ForgetRouterLease(59393, true);
  EXPECT_EQ(ShortestRouterLease(), 120u);
  ForgetRouterLease(59392, true);
  EXPECT_EQ(ShortestRouterLease(), 0u);
  // A lease that has run out is not held.
  lease.seconds = 0;
  NoteRouterLease(1, true, lease);
  EXPECT_FALSE(FindRouterLease(1, true, found));
  ForgetRouterLease(1, true);
}

}  // namespace
}  // namespace obgw
