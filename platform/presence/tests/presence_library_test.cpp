/*
 * Table-driven checks of the two text parsers in the presence library: one reduces an owner string
 * to its account, the other turns a server setting into host and port. No server or network is
 * involved.
 */
#include "platform/presence/presence_library.h"

#include <gtest/gtest.h>

namespace obgw {
namespace {

// The account is the part before the first slash, and it counts only with text on both sides of
// the "@"; "gw@" and "@home.example" therefore both give an empty result.
TEST(PresenceLibraryTest, ParleyIdOfAnOwner) {
  const struct {
    const char* owner;
    const char* account;
  } cases[] = {
      {"gw@home.example/{GUID}", "gw@home.example"},
      {"gw@home.example", "gw@home.example"},
      {"gw@home.example/res/with/slashes", "gw@home.example"},
      {"home.example", ""},
      {"home.example/res", ""},
      {"@home.example", ""},
      {"gw@", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrlUtil::parseParleyId(c.owner), c.account) << c.owner;
  }
}

// Text without a port gets 5222. An IPv6 host needs brackets, which are stripped from the result,
// so "[::1]" passes and a bare "::1" fails. Empty text is accepted and gives an empty host with
// port 0.
TEST(PresenceLibraryTest, ServerSetting) {
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"xmpp.home.example", true, "xmpp.home.example", 5222},
      {"xmpp.home.example:5223", true, "xmpp.home.example", 5223},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"[::1]:5222", true, "::1", 5222},
      {"[::1]", true, "::1", 5222},
      {"", true, "", 0},
      {":5222", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:52x", false, "", 0},
      {"host:5222:1", false, "", 0},
      {"[::1]5222", false, "", 0},
      {"[::1", false, "", 0},
      {"[]:5222", false, "", 0},
      {"::1", false, "", 0},
  };
  for (const auto& c : cases) {
    PrlClientOptions options;
    // Start values that no row expects, so a failed parse that wrote to either field is caught
    // below.
    options.serverHost = "before";
    options.serverPort = 1;
    EXPECT_EQ(ParsePrlServer(c.text, options), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(options.serverHost, c.host) << c.text;
      EXPECT_EQ(options.serverPort, c.port) << c.text;
    } else {
      EXPECT_EQ(options.serverHost, "before") << c.text;
      EXPECT_EQ(options.serverPort, 1) << c.text;
    }
  }
}

}  // namespace
}  // namespace obgw
