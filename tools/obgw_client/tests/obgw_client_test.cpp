#include <gtest/gtest.h>

#include "tools/obgw_client/gateway_client.h"

namespace obgw::client {
namespace {

constexpr char kServer[] = "00112233445566778899aabbccddeeff";
constexpr char kClient[] = "FFEEDDCCBBAA99887766554433221100";

TEST(CredentialsTest, BothHandOverFormsAndTheirRefusals) {
  const std::string json =
      std::string("{\"name\": \"alice\", \"machine_id\": \"0123456789ABCDEF0123456789abcdef\", ") +
      "\"server_secret\": \"" + kServer + "\", \"client_secret\": \"" + kClient + "\"}\n";
  const std::string lines =
      std::string("name=alice\nmachine_id=0123456789abcdef0123456789abcdef\nserver_secret=") + kServer +
      "\nclient_secret=" + kClient + "\n";
  for (const std::string& text : {json, lines}) {
    Credentials credentials;
    std::string error;
    ASSERT_TRUE(ParseCredentials(text, credentials, error)) << error;
    EXPECT_EQ(credentials.name, "alice");
    EXPECT_EQ(credentials.machineId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(credentials.serverSecret[0], 0x00);
    EXPECT_EQ(credentials.serverSecret[15], 0xff);
    EXPECT_EQ(credentials.clientSecret[0], 0xff);
    EXPECT_EQ(credentials.clientSecret[15], 0x00);
  }
  for (const std::string& bad :
       {std::string("name=a\nmachine_id=x\nserver_secret=") + kServer,  // no client secret
        std::string("name=a\nmachine_id=x\nserver_secret=") + kServer +
            "\nclient_secret=" + std::string(kClient, 31),
        std::string("name=a\nmachine_id=x\nserver_secret=") + kServer +
            "\nclient_secret=" + std::string(31, 'a') + "g"}) {
    Credentials credentials;
    std::string error;
    EXPECT_FALSE(ParseCredentials(bad, credentials, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(ControlBodyTest, FieldsAreUnescapedAndTheFirstOccurrenceWins) {
  const auto fields = ParseControlBody(
      "Response RMAP/1.0\r\nResult:200\r\nMethod:GetDeviceList\r\n"
      "DeviceList:a\\r\\nb\\\\c:d\r\nDeviceList:second\r\nEmpty:\r\n\r\n");
  EXPECT_EQ(fields.at(""), "Response RMAP/1.0");
  EXPECT_EQ(fields.at("Result"), "200");
  EXPECT_EQ(fields.at("DeviceList"), "a\r\nb\\c:d");
  EXPECT_EQ(fields.at("Empty"), "");
  EXPECT_EQ(EscapeControlValue("a\r\nb\\c"), "a\\r\\nb\\\\c");
}

TEST(ProofTest, Md5AndHex) {
  // RFC 1321's test suite.
  const std::string digest = Md5({"a", "bc"});
  EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()),
            "900150983cd24fb0d6963f7d28e17f72");
  std::string bytes;
  EXPECT_TRUE(FromHex("00Ff", bytes));
  EXPECT_EQ(bytes, std::string("\x00\xff", 2));
  EXPECT_FALSE(FromHex("abc", bytes));
  EXPECT_FALSE(FromHex("zz", bytes));
}

}  // namespace
}  // namespace obgw::client
