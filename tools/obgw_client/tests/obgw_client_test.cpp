/*
 * Exercises the parsers, formatters and file classes behind the client with short literal inputs,
 * so no gateway or network is needed. The credential and port parsers fill an out-parameter and
 * return whether the text was good. The file tests work in a fresh temporary folder and count its
 * entries, which shows a leftover temporary file as well as a missing result. The last tests cover
 * the control body format and the MD5 and hex helpers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tools/obgw_client/client_support.h"
#include "tools/obgw_client/gateway_client.h"

namespace obgw::client {
namespace {

// The bytes of one secret are those of the other in reverse, in the other letter case, so a swap
// of the two or a wrong byte order shows at index 0 and 15.
constexpr char kServer[] = "00112233445566778899aabbccddeeff";
constexpr char kClient[] = "FFEEDDCCBBAA99887766554433221100";

TEST(CredentialsTest, BothHandOverFormsAndTheirRefusals) {
  const std::string json =
      std::string("{\"name\": \"alice\", \"machine_id\": \"0123456789ABCDEF0123456789abcdef\", ") +
      "\"server_secret\": \"" + kServer + "\", \"client_secret\": \"" + kClient + "\"}\n";
  const std::string lines =
      std::string("name=alice\nmachine_id=0123456789abcdef0123456789abcdef\nserver_secret=") + kServer +
      "\nclient_secret=" + kClient + "\n";
  // The JSON text writes half of machine_id in capitals and the lines form does not, yet both must
  // give the same lower-case id.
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

TEST(CredentialsTest, PairingFieldsInBothForms) {
  const std::string secrets =
      std::string("\"server_secret\": \"") + kServer + "\", \"client_secret\": \"" + kClient + "\"";
  // Given in capitals and expected back as 64 lower-case digits after "sha256:". The lines form
  // has no such prefix and puts colons before the digits: the prefix is added and the colons are
  // dropped.
  const std::string fingerprint = std::string(64, 'A');
  const struct {
    std::string text;
    bool ok;
    std::string fingerprint, port, address;
  } cases[] = {
      // JSON: a number for the port, escapes, null, and members it does not know.
      {"{\"name\": \"al\\\"ice\", \"machine_id\": \"00\", " + secrets +
           ", \"fingerprint\": \"sha256:" + fingerprint +
           "\", \"port\": 59392, \"address\": null, \"extra\": {\"x\": [1, \"}\"]}, \"flag\": true}",
       true, "sha256:" + std::string(64, 'a'), "59392", ""},
      {"name=a\nmachine_id=00\nserver_secret=" + std::string(kServer) + "\nclient_secret=" + kClient +
           "\nfingerprint=" + std::string(32, ':').replace(0, 0, "") + fingerprint +
           "\nport=443\naddress=203.0.113.1\n",
       true, "sha256:" + std::string(64, 'a'), "443", "203.0.113.1"},
      // Old hand-overs have none of them.
      {"{\"name\": \"a\", \"machine_id\": \"00\", " + secrets + "}", true, "", "", ""},
      {"{\"name\": \"a\", \"machine_id\": \"00\", " + secrets + ", \"port\": 65536}", false, "", "", ""},
      {"{\"name\": \"a\", \"machine_id\": \"00\", " + secrets + ", \"fingerprint\": \"sha256:abcd\"}", false,
       "", "", ""},
      {"{\"name\": \"a\", \"machine_id\": \"00\", " + secrets, false, "", "", ""},
  };
  // Each refused case spoils one thing: a port one past 65535, a fingerprint of four digits, and
  // JSON without its closing brace.
  for (const auto& c : cases) {
    Credentials credentials;
    std::string error;
    ASSERT_EQ(ParseCredentials(c.text, credentials, error), c.ok) << c.text << " " << error;
    if (c.ok) {
      EXPECT_EQ(credentials.fingerprint, c.fingerprint) << c.text;
      EXPECT_EQ(credentials.port, c.port) << c.text;
      EXPECT_EQ(credentials.address, c.address) << c.text;
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  Credentials escaped;
  std::string error;
  ASSERT_TRUE(ParseCredentials(cases[0].text, escaped, error));
  EXPECT_EQ(escaped.name, "al\"ice");
}

TEST(PortTest, OnlyDecimalPortsFrom1To65535) {
  for (const char* good : {"1", "443", "65535", "08080"}) {
    int port = 0;
    EXPECT_TRUE(ParsePort(good, port)) << good;
  }
  // strtol alone would take "+80", " 80" and the start of "80x", so the parser has to be stricter
  // than that.
  for (const char* bad : {"", "0", "65536", "99999", "-1", "+80", "80x", " 80", "1234567"}) {
    int port = 0;
    EXPECT_FALSE(ParsePort(bad, port)) << bad;
  }
  // Digits are counted without the colons: "AB:" and 61 more make 64 characters but 63 digits,
  // which is one short and gives an empty string. The next has 65 characters and 64 digits.
  EXPECT_EQ(NormalizeFingerprint("AB:" + std::string(61, 'c')), "");
  EXPECT_EQ(NormalizeFingerprint(std::string(32, 'a') + ":" + std::string(32, 'B')),
            "sha256:" + std::string(32, 'a') + std::string(32, 'b'));
}

TEST(ProgressTest, BytesRateAndTimeLeft) {
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(256.0 * 1024 * 1024), "256.0 MiB");
  // 64 of 256 MiB is 25%, so 2 of the 8 bar cells; 64 MiB in 4 s is 16 MiB/s, and the 192 MiB left
  // take 12 s.
  EXPECT_EQ(FormatProgress(64 << 20, 256 << 20, 4.0, 8),
            "  64.0 MiB of 256.0 MiB   25%  [##------]  16.0 MiB/s  0:12 left");
  // Unknown length: bytes and rate only; nothing yet: no rate.
  EXPECT_EQ(FormatProgress(2048, 0, 2.0, 8), "  2.0 KiB  1.0 KiB/s");
  EXPECT_EQ(FormatProgress(0, 100, 0.0, 4), "  0 B of 100 B    0%  [----]");
  EXPECT_EQ(FormatProgress(100, 100, 1.0, 4), "  100 B of 100 B  100%  [####]  100 B/s");
}

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/obgw-client-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::size_t entries() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()));
  }
  std::string dir_;
};

TEST_F(FilesTest, OutputAppearsOnlyWhenCommitted) {
  const std::string path = dir_ + "/song.mp3";
  {
    // Goes out of scope without commit(), so its destructor has to remove the temporary file
    // before entries() is read again.
    OutputFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    ASSERT_EQ(std::fputs("partial", file.stream()), 1);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(entries(), 1u);
  }
  EXPECT_EQ(entries(), 0u) << "an abandoned fetch leaves nothing";
  std::ofstream(path) << "old";
  OutputFile file;
  std::string error;
  ASSERT_TRUE(file.open(path, error)) << error;
  ASSERT_GE(std::fputs("whole body", file.stream()), 0);
  // The text is read back while file is still alive, so commit() itself must flush the stream and
  // put the new body in place of "old".
  ASSERT_TRUE(file.commit(error)) << error;
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "whole body");
  EXPECT_EQ(entries(), 1u);
  EXPECT_FALSE(file.open(dir_ + "/missing/folder/file", error));
  EXPECT_NE(error.find("cannot write"), std::string::npos);
}

TEST_F(FilesTest, ADeviceOrPipeIsWrittenInPlaceNotReplaced) {
  // As /dev/null is for a root user's `get -o /dev/null`: a rename over it
  // would replace the device with a file.
  const std::string path = dir_ + "/pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The reading end comes first: opening a FIFO for writing waits for a reader. O_NONBLOCK keeps
  // this open from waiting for a writer in turn.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  OutputFile file;
  std::string error;
  ASSERT_TRUE(file.open(path, error)) << error;
  ASSERT_GE(std::fputs("body", file.stream()), 0);
  ASSERT_TRUE(file.commit(error)) << error;
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 4);
  EXPECT_STREQ(got, "body");
  ::close(reader);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_TRUE(S_ISFIFO(after.st_mode));
  EXPECT_EQ(entries(), 1u) << "no temporary file beside it";
  EXPECT_FALSE(file.open(dir_, error)) << "a folder";
}

TEST_F(FilesTest, SessionFileIsPrivateAndHoldsOnlyAnId) {
  const SessionFile file(dir_ + "/alice.json.session");
  EXPECT_EQ(file.load(), "");
  ASSERT_TRUE(file.save("obgwsid-0123456789abcdef-03"));
  EXPECT_EQ(file.load(), "obgwsid-0123456789abcdef-03");
  struct stat info {};
  ASSERT_EQ(::stat(file.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Anything that could smuggle a field into a control request is ignored.
  std::ofstream(file.path()) << "id\\nMethod:Logout\n";
  // The text written holds a backslash and an n, not a line break; in a control body that pair is
  // unescaped to one, and Method would start a field of its own.
  EXPECT_EQ(file.load(), "");
  file.remove();
  EXPECT_EQ(entries(), 0u);
}

TEST(ControlBodyTest, FieldsAreUnescapedAndTheFirstOccurrenceWins) {
  const auto fields = ParseControlBody(
      "Response RMAP/1.0\r\nResult:200\r\nMethod:GetDeviceList\r\n"
      "DeviceList:a\\r\\nb\\\\c:d\r\nDeviceList:second\r\nEmpty:\r\n\r\n");
  // The first line has no colon and is kept under the empty key.
  EXPECT_EQ(fields.at(""), "Response RMAP/1.0");
  EXPECT_EQ(fields.at("Result"), "200");
  EXPECT_EQ(fields.at("DeviceList"), "a\r\nb\\c:d");
  EXPECT_EQ(fields.at("Empty"), "");
  EXPECT_EQ(EscapeControlValue("a\r\nb\\c"), "a\\r\\nb\\\\c");
}

TEST(ProofTest, Md5AndHex) {
  // RFC 1321's test suite.
  const std::string digest = Md5({"a", "bc"});
  // The pieces are hashed as one run of bytes, so "a" and "bc" give the digest of "abc".
  EXPECT_EQ(ToHex(reinterpret_cast<const std::uint8_t*>(digest.data()), digest.size()),
            "900150983cd24fb0d6963f7d28e17f72");
  std::string bytes;
  EXPECT_TRUE(FromHex("00Ff", bytes));
  // The length is given because the first byte is zero and would end the literal.
  EXPECT_EQ(bytes, std::string("\x00\xff", 2));
  EXPECT_FALSE(FromHex("abc", bytes));
  EXPECT_FALSE(FromHex("zz", bytes));
}

}  // namespace
}  // namespace obgw::client
