/*
 * Tests the settings parser, the file permission warning and the two gateway URL checks; no
 * request is sent to a presence server. Complete() supplies a full settings text that the mapping
 * and permission tests share, while the fault tests build short texts whose line numbers are
 * known. The tables give the exact host and port, or the start of the error message, that each
 * input must lead to.
 */
#include "tools/obgw_client/presence_locate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace obgw::client {
namespace {

const char kKeyHex[] = "00112233445566778899aabbccddeeff";
// Distinctive enough that finding it in an error message can only mean the value leaked.
const char kPassword[] = "s3cret-pass";

// Mixes what the parser must tolerate: a comment, blanks around '=', one CRLF line end, an empty
// line, and a fingerprint with colons in both cases. ca-file and timeout are left out so that
// their defaults can be checked.
std::string Complete() {
  return std::string(
             "# remote client\n"
             "account = alice@home.example\n"
             "password=") +
         kPassword +
         "\r\n"
         "gateway=gw@home.example\n"
         "\n"
         "server=127.0.0.1:5299\n"
         "fingerprint=AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:"
         "45:67:89\n"
         "record-key=" +
         kKeyHex + "\n";
}

TEST(PresenceSettingsTest, CompleteFileMapsOntoTheOptions) {
  PresenceSettings settings;
  std::string error;
  ASSERT_TRUE(ParsePresenceSettings(Complete(), settings, error)) << error;
  EXPECT_EQ(settings.account, "alice@home.example");
  EXPECT_EQ(settings.password, kPassword);
  EXPECT_EQ(settings.gateway, "gw@home.example");
  EXPECT_EQ(settings.options.serverHost, "127.0.0.1");
  EXPECT_EQ(settings.options.serverPort, 5299);
  EXPECT_EQ(settings.options.certFingerprint,
            "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_TRUE(settings.options.caFile.empty());
  // First and last byte of the key, 00 and ff, show that the digits are read in order and to the
  // end.
  EXPECT_EQ(settings.recordKey[0], 0x00);
  EXPECT_EQ(settings.recordKey[15], 0xff);
  EXPECT_EQ(settings.timeoutSeconds, 30);

  // Parsed into the same settings on purpose: the server host from the first text must be gone,
  // since a successful parse replaces the whole struct instead of merging into it.
  ASSERT_TRUE(ParsePresenceSettings("account=a@b\npassword=p\ngateway=g@b/obgw\nrecord-key=" +
                                        std::string(kKeyHex) + "\nca-file=/x.pem\ntimeout=5\n",
                                    settings, error))
      << error;
  EXPECT_TRUE(settings.options.serverHost.empty());  // DNS SRV
  EXPECT_EQ(settings.options.caFile, "/x.pem");
  EXPECT_EQ(settings.timeoutSeconds, 5);
}

TEST(PresenceSettingsTest, FaultsNameTheLineAndNeverTheSecret) {
  const std::string key = std::string("record-key=") + kKeyHex + "\n";
  const std::string base = std::string("account=a@b\npassword=") + kPassword + "\ngateway=g@b\n";
  struct Case {
    std::string text;
    std::string expected;
  };
  // "gateway2" shows that names must match whole, and the 'g' put over the first key digit keeps
  // the length at 32, so only the digit check can refuse it. The last three cases have no faulty
  // line, so their messages carry no number.
  const Case cases[] = {
      {base + key + "acount=x@y\n", "line 5: unknown name 'acount'"},
      {base + key + "just text\n", "line 5: not a name=value line"},
      {base + key + "password=other\n", "line 5: 'password' is given twice"},
      {"account=nodomain\n", "line 1: account is not an ID"},
      {base + "gateway2=x\n", "line 4: unknown name 'gateway2'"},
      {base + key + "server=host:0\n", "line 5: server is not"},
      {base + key + "server=\n", "line 5: server is not"},
      {base + key + "fingerprint=abcd\n", "line 5: fingerprint is not"},
      {base + key + "timeout=0\n", "line 5: timeout is not"},
      {base + key + "timeout=-3\n", "line 5: timeout is not"},
      {base + "record-key=00112233\n", "line 4: record-key is not 32 hex digits"},
      {base + "record-key=" + std::string(kKeyHex).replace(0, 1, "g") + "\n", "line 4: record-key is not"},
      {base, "no record-key= line"},
      {"account=a@b\ngateway=g@b\n" + key, "no password= line"},
      {"account=a@b\npassword=\ngateway=g@b\n" + key, "the password is empty"},
  };
  for (const Case& c : cases) {
    PresenceSettings settings;
    std::string error;
    EXPECT_FALSE(ParsePresenceSettings(c.text, settings, error)) << c.text;
    // rfind from position 0 matches at the very start or not at all, so expected is a prefix and
    // the rest of the wording may change.
    EXPECT_EQ(error.rfind(c.expected, 0), 0U) << "for:\n" << c.text << "got: " << error;
    // Both secrets are searched for in every case, also those where the fault lies on another
    // line.
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
    EXPECT_EQ(error.find(kKeyHex), std::string::npos) << error;
  }
}

TEST(PresenceSettingsTest, WarnsWhenOthersCanReadTheFile) {
  char dir[] = "/tmp/obgw-locate-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/presence";
  {
    // The inner block closes the stream, so the text is on disk before it is loaded.
    std::ofstream out(path);
    out << Complete();
  }
  PresenceSettings settings;
  std::string error;
  std::string warning;
  // Modes are set outright, so the umask of whoever runs the test does not matter. 0640 must blame
  // the group and 0604 others, and loading succeeds all the same.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_TRUE(LoadPresenceSettings(path, settings, error, warning)) << error;
  EXPECT_TRUE(warning.empty()) << warning;
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_TRUE(LoadPresenceSettings(path, settings, error, warning)) << error;
  EXPECT_NE(warning.find("group"), std::string::npos) << warning;
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  EXPECT_TRUE(LoadPresenceSettings(path, settings, error, warning)) << error;
  EXPECT_NE(warning.find("others"), std::string::npos) << warning;
  // Fails when the file is opened, before its mode or text is looked at.
  EXPECT_FALSE(LoadPresenceSettings(path + ".missing", settings, error, warning));
  (void)::unlink(path.c_str());
  (void)::rmdir(dir);
}

TEST(GatewayUrlTest, OnlyDottedOrBracketedIPv6AddressAndPort) {
  struct Case {
    const char* url;
    const char* host;  // null: refused
    const char* port;
  };
  // Between them the cases cover both ends of the port and octet ranges, leading zeros, text after
  // the port, too few and too many parts, and host names. The IPv6 ones add missing or misplaced
  // brackets, an IPv4 address inside brackets and a zone suffix.
  const Case cases[] = {
      {"https://127.0.0.1:59392", "127.0.0.1", "59392"},
      {"https://0.0.0.0:1", "0.0.0.0", "1"},
      {"https://255.255.255.255:65535", "255.255.255.255", "65535"},
      {"http://127.0.0.1:59392", nullptr, nullptr},
      {"https://127.0.0.1", nullptr, nullptr},
      {"https://127.0.0.1:", nullptr, nullptr},
      {"https://127.0.0.1:0", nullptr, nullptr},
      {"https://127.0.0.1:65536", nullptr, nullptr},
      {"https://127.0.0.1:059392", nullptr, nullptr},
      {"https://127.0.0.1:80/", nullptr, nullptr},
      {"https://127.0.0.1:80 ", nullptr, nullptr},
      {"https://127.0.0:80", nullptr, nullptr},
      {"https://127.0.0.1.1:80", nullptr, nullptr},
      {"https://256.0.0.1:80", nullptr, nullptr},
      {"https://01.0.0.1:80", nullptr, nullptr},
      {"https://1..0.1:80", nullptr, nullptr},
      {"https://host.example:80", nullptr, nullptr},
      {"https://[::1]:80", "::1", "80"},
      {"https://[2001:db8::1]:59392", "2001:db8::1", "59392"},
      {"https://[fd00:1::2]:65535", "fd00:1::2", "65535"},
      {"https://[::ffff:192.0.2.7]:1", "::ffff:192.0.2.7", "1"},
      {"https://2001:db8::1:59392", nullptr, nullptr},  // the port cannot be told apart
      {"https://[2001:db8::1]", nullptr, nullptr},
      {"https://[2001:db8::1]:", nullptr, nullptr},
      {"https://[2001:db8::1]:0", nullptr, nullptr},
      {"https://[2001:db8::1]:59392/", nullptr, nullptr},
      {"https://[2001:db8::1:59392", nullptr, nullptr},
      {"https://[2001:db8::1]x:59392", nullptr, nullptr},
      {"https://[]:80", nullptr, nullptr},
      {"https://[192.0.2.7]:80", nullptr, nullptr},
      {"https://[2001:db8::g]:80", nullptr, nullptr},
      {"https://[fe80::1%eth0]:80", nullptr, nullptr},
      {"https://[host.example]:80", nullptr, nullptr},
      {"https://-1.0.0.1:80", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The marker text shows that a refused URL leaves host and port untouched, even where the
    // address itself was good and only the port failed.
    std::string host = "unchanged";
    std::string port = "unchanged";
    const bool parsed = ParseGatewayUrl(c.url, host, port);
    EXPECT_EQ(parsed, c.host != nullptr) << c.url;
    EXPECT_EQ(host, c.host != nullptr ? c.host : "unchanged") << c.url;
    EXPECT_EQ(port, c.port != nullptr ? c.port : "unchanged") << c.url;
  }
  EXPECT_TRUE(IsPrintableGatewayUrl("https://[2001:db8::1]:59392"));
  // The URL carries a terminal escape sequence; its ESC byte lies below ' ' and is refused. The
  // bare scheme at the end fails because something must follow it.
  EXPECT_FALSE(IsPrintableGatewayUrl("https://1.2.3.4:5\x1b[2J"));
  EXPECT_FALSE(IsPrintableGatewayUrl("ftp://1.2.3.4:5"));
  EXPECT_FALSE(IsPrintableGatewayUrl("https://"));
}

}  // namespace
}  // namespace obgw::client
