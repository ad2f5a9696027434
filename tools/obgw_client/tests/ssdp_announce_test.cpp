/*
 * Checks how a UPnP device is re-announced over SSDP: its identifier is replaced, its XML
 * description rewritten, searches are parsed and matched, and NOTIFY and answer messages are
 * built. The first tests are pure string checks on one sample description or on small literals.
 * The loopback tests then run a real announcer with UdpPeer sockets in the roles of listening
 * cache and searching control point. They go through configure, start, update and stop in that
 * order, and read what arrives until a condition holds or a deadline passes. Ports come from the
 * kernel for each test, so nothing depends on the standard SSDP port being free.
 */
#include "tools/obgw_client/ssdp_announce.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace obgw::client {
namespace {

// A media server's description as they come: a declaration, CRLF lines, a namespace prefix on nothing but
// the root's attributes, an entity reference in the name, an embedded device with a service of its own.
const char kDescription[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">\r\n"
    "<specVersion><major>1</major><minor>0</minor></specVersion>\r\n"
    "<device>\r\n"
    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>\r\n"
    "<friendlyName>Tom &amp; Jerry: media</friendlyName>\r\n"
    "<manufacturer>Someone</manufacturer>\r\n"
    "<modelName>Windows Media Connect compatible (x)</modelName>\r\n"
    "<dlna:X_DLNADOC xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">DMS-1.50</dlna:X_DLNADOC>\r\n"
    "<UDN> uuid:4d696e69-444c-164e-9d41-b827eb96c6c2 </UDN>\r\n"
    "<!-- <UDN>uuid:in-a-comment</UDN> -->\r\n"
    "<iconList><icon><mimetype>image/png</mimetype><url>/icons/sm.png</url></icon></iconList>\r\n"
    "<serviceList>\r\n"
    "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><controlURL>/ctl/ContentDir</controlURL>"
    "<eventSubURL>/evt/ContentDir</eventSubURL><SCPDURL>/ContentDir.xml</SCPDURL></service>\r\n"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><controlURL>/ctl/ConnectionMgr</"
    "controlURL>"
    "<eventSubURL>/evt/ConnectionMgr</eventSubURL><SCPDURL>/ConnectionMgr.xml</SCPDURL></service>\r\n"
    "</serviceList>\r\n"
    "<deviceList><device>\r\n"
    "<deviceType>urn:example-com:device:Helper:1</deviceType>\r\n"
    "<friendlyName>Helper</friendlyName>\r\n"
    "<UDN>uuid:embedded-0001</UDN>\r\n"
    "<serviceList>"
    "<service><serviceType>urn:example-com:service:Helping:2</serviceType></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType></service>"
    "</serviceList>\r\n"
    "</device></deviceList>\r\n"
    "<presentationURL>http://192.168.1.5:8200/</presentationURL>\r\n"
    "</device>\r\n"
    "</root>\r\n";

// The root UDN of the sample without the blanks that surround it there, so tests that compare
// against it also show that readers trim.
const char kOriginalUdn[] = "uuid:4d696e69-444c-164e-9d41-b827eb96c6c2";

// Builds expected texts by changing the first occurrence of a substring. If the substring is
// absent the test is marked failed and the text comes back unchanged, so an edit to the sample
// cannot quietly turn a replacement into a no-op.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(AnnouncedUdn, IsANameBasedUuidStableAndApartFromTheOriginal) {
  const std::string udn = AnnouncedUdn(kOriginalUdn, "machine-1");
  // SHA-1 of "machine-1" + the original, version and variant bits set, as worked out by hand once.
  EXPECT_EQ(udn, "uuid:a99bb350-36d5-514c-b5c1-4ae26a0dd5cb");
  // Besides the one fixed value, the shape matters: the third group must begin with 5 (the
  // name-based SHA-1 version) and the fourth with 8, 9, a or b (the variant bits).
  EXPECT_TRUE(std::regex_match(
      udn, std::regex("uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << udn;
  // Blanks and line ends are trimmed before hashing. Otherwise the same device would get another
  // identity when its description is merely formatted differently.
  EXPECT_EQ(AnnouncedUdn(std::string(" ") + kOriginalUdn + "\r\n", "machine-1"), udn)
      << "blanks around a UDN";
  // Both inputs feed the hash: another machine string, or an original that differs in its last
  // digit alone, must give another UDN.
  EXPECT_NE(AnnouncedUdn(kOriginalUdn, "machine-2"), udn);
  EXPECT_NE(AnnouncedUdn("uuid:4d696e69-444c-164e-9d41-b827eb96c6c3", "machine-1"), udn);
  // Applying the function to its own result gives a third value, so an announced UDN is not a
  // fixed point that maps to itself.
  EXPECT_NE(AnnouncedUdn(udn, "machine-1"), udn);
}

// The expected text is the sample with exactly three edits, so an exact comparison proves that
// line ends, attributes, the icon list and the UDN inside the XML comment are carried over byte
// for byte.
TEST(RewriteDescription, ReplacesTheUdnsAndNamesTheRootEverythingElseAsItWas) {
  const std::string udn = AnnouncedUdn(kOriginalUdn, "machine-1");
  // The blanks are part of what is searched for, so the new UDN is expected to take the place of
  // the whole element text and not just of the identifier within it.
  std::string expected = Replaced(kDescription, " uuid:4d696e69-444c-164e-9d41-b827eb96c6c2 ", udn);
  // The suffix goes directly before the closing tag and the entity reference stays as written.
  // Decoding the name and writing it back could yield a bare ampersand and break the XML.
  expected = Replaced(expected, "Tom &amp; Jerry: media</friendlyName>",
                      "Tom &amp; Jerry: media (via obgw)</friendlyName>");
  // An embedded device gets a UDN derived from its own one and the new root UDN, which stands
  // where the machine string stood for the root. The embedded friendlyName gets no suffix.
  expected = Replaced(expected, "<UDN>uuid:embedded-0001</UDN>",
                      "<UDN>" + AnnouncedUdn("uuid:embedded-0001", udn) + "</UDN>");
  EXPECT_EQ(RewriteDescriptionForAnnounce(kDescription, udn, " (via obgw)"), expected);

  // The reader agrees with what was written.
  const std::string rewritten = RewriteDescriptionForAnnounce(kDescription, udn, " (via obgw)");
  EXPECT_EQ(UdnOf(rewritten), udn);
  EXPECT_EQ(DeviceTypeOf(rewritten), "urn:schemas-upnp-org:device:MediaServer:1");
}

// The suffix is appended only where an element with separate start and end tags exists: an empty
// name becomes the suffix alone, and an absent name is not created.
TEST(RewriteDescription, EdgesOfTheName) {
  const std::string head = "<root><device><UDN>uuid:x</UDN>";
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"<friendlyName></friendlyName>", "<friendlyName> (via obgw)</friendlyName>"},
      // An empty-element tag has nowhere to put text without rewriting the tag; it stays.
      {"<friendlyName/>", "<friendlyName/>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteDescriptionForAnnounce(head + c.name + "</device></root>", "uuid:new", " (via obgw)"),
              "<root><device><UDN>uuid:new</UDN>" + c.expected + "</device></root>")
        << c.name;
  }
  // The suffix is text, so markup in it is escaped.
  EXPECT_EQ(RewriteDescriptionForAnnounce(
                "<root><device><UDN>u</UDN><friendlyName>a</friendlyName></device></root>", "uuid:n", " <&>"),
            "<root><device><UDN>uuid:n</UDN><friendlyName>a &lt;&amp;&gt;</friendlyName></device></root>");
}

// A refusal is an empty string, from the rewriter and from UdnOf alike, so a caller sees one
// result whether the input is malformed, incomplete, oversized or in another encoding.
TEST(RewriteDescription, RefusesWhatItCannotRewriteSafely) {
  // The length is given because the text contains NUL bytes: two bytes of byte order mark and six
  // characters of two bytes make 14. Without it the string would end after the first angle
  // bracket.
  const std::string utf16("\xff\xfe<\0r\0o\0o\0t\0>\0", 14);
  const struct {
    const char* what;
    std::string xml;
  } cases[] = {
      {"empty", ""},
      {"not closed", "<root><device><UDN>uuid:x</UDN></device>"},
      {"no root UDN", "<root><device><friendlyName>a</friendlyName></device></root>"},
      {"blank root UDN", "<root><device><UDN>  </UDN></device></root>"},
      {"a UDN outside a device", "<root><UDN>uuid:x</UDN></root>"},
      {"an entity declaration",
       "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a "
       "\"aaaa\">]><root><device><UDN>&a;</UDN></device></root>"},
      {"UTF-16", utf16},
      {"too large",
       "<root><device><UDN>uuid:x</UDN><x>" + std::string(2 << 20, 'a') + "</x></device></root>"},
  };
  // Well-formed XML with a valid root UDN and 100 nested elements below root and device, so depth
  // is the one reason left to refuse it.
  std::string deep = "<root><device><UDN>uuid:x</UDN>";
  for (int i = 0; i < 100; ++i) {
    deep += "<a>";
  }
  for (int i = 0; i < 100; ++i) {
    deep += "</a>";
  }
  deep += "</device></root>";
  // Both functions run on the same inputs, so the reader cannot accept a document that the
  // rewriter turns down for one of these reasons.
  for (const auto& c : cases) {
    EXPECT_EQ(RewriteDescriptionForAnnounce(c.xml, "uuid:new", " (via obgw)"), "") << c.what;
    EXPECT_EQ(UdnOf(c.xml), "") << c.what;
  }
  // Markup inside a field that is rewritten would go with the replaced text; the readers take the text alone.
  for (const std::string markup :
       {"<root><device><UDN>uuid:x<b>y</b></UDN></device></root>",
        "<root><device><UDN>uuid:x</UDN><friendlyName>a<b/></friendlyName></device></root>"}) {
    // Here the two differ on purpose: the rewriter refuses, while UdnOf returns the text directly
    // inside the element, uuid:x, and leaves out the y of the nested element.
    EXPECT_EQ(RewriteDescriptionForAnnounce(markup, "uuid:new", " (via obgw)"), "") << markup;
    EXPECT_EQ(UdnOf(markup), "uuid:x") << markup;
  }
  EXPECT_EQ(RewriteDescriptionForAnnounce(deep, "uuid:new", ""), "") << "nested too deeply";
  EXPECT_EQ(UdnOf(deep), "") << "nested too deeply";
}

// The readers take UDN and device type from the root device, whereas service types are collected
// from embedded devices too.
TEST(DescriptionReaders, ReadTheRootAndEveryServiceOnce) {
  EXPECT_EQ(UdnOf(kDescription), kOriginalUdn);
  EXPECT_EQ(DeviceTypeOf(kDescription), "urn:schemas-upnp-org:device:MediaServer:1");
  // Types appear in document order and once each. ConnectionManager:1 is listed by the root and
  // again by the helper device, so four service elements give three entries.
  EXPECT_EQ(ServiceTypesOf(kDescription),
            (std::vector<std::string>{"urn:schemas-upnp-org:service:ContentDirectory:1",
                                      "urn:schemas-upnp-org:service:ConnectionManager:1",
                                      "urn:example-com:service:Helping:2"}));
  // Unreadable input gives empty results from all three readers. The third text is well-formed and
  // has a UDN, but its outermost element is not root.
  for (const std::string bad :
       {"", "<root>", "<notroot><device><UDN>u</UDN></device></notroot>", "\xff\xfe"}) {
    EXPECT_EQ(UdnOf(bad), "") << bad;
    EXPECT_EQ(DeviceTypeOf(bad), "") << bad;
    EXPECT_TRUE(ServiceTypesOf(bad).empty()) << bad;
  }
}

// Each row is a whole datagram with the verdict and, where it is accepted, the parsed fields.
// Header names are matched without regard to case, but the method is case-sensitive and the MAN
// value needs its quotes.
TEST(MSearch, ParsesWhatControlPointsSendAndNothingElse) {
  const struct {
    const char* what;
    std::string datagram;
    bool ok;
    std::string st;
    // The wait in seconds. Values above 5 become 5, and -1 stands for a header that is absent or
    // not a usable number, which does not make the search invalid. Zero is a proper value and
    // stays distinct from -1.
    int mx;
  } cases[] = {
      {"a usual search",
       "M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nMan: \"ssdp:discover\"\r\nST: ssdp:all\r\nMX: "
       "3\r\n\r\n",
       true, "ssdp:all", 3},
      {"lower-case names, LF lines, no blank after the colon",
       "M-SEARCH * HTTP/1.1\nhost:239.255.255.250:1900\nman:\"ssdp:discover\"\nst:upnp:rootdevice\nmx:1\n\n",
       true, "upnp:rootdevice", 1},
      {"no blank line at the end", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: uuid:x\r\nMX: 0",
       true, "uuid:x", 0},
      {"MX over 5 capped", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 120\r\n\r\n",
       true, "ssdp:all", 5},
      {"MX absent (a unicast search)",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n", true, "ssdp:all", -1},
      {"MX not a number", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\nMX: -1\r\n\r\n",
       true, "ssdp:all", -1},
      {"MX too long a number",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\nMX: 99999999999999\r\n\r\n", true,
       "ssdp:all", -1},
      {"the first ST counts",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nST: b\r\nMX: 1\r\n\r\n", true, "a", 1},
      {"a body after the head",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nMX: 1\r\n\r\nno: header", true, "a", 1},
      {"a NOTIFY", "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n", false, "", -1},
      {"an answer", "HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", false, "", -1},
      {"lower-case method", "m-search * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nMX: 1\r\n\r\n", false,
       "", -1},
      {"no MAN", "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX: 1\r\n\r\n", false, "", -1},
      {"MAN unquoted", "M-SEARCH * HTTP/1.1\r\nMAN: ssdp:discover\r\nST: ssdp:all\r\nMX: 1\r\n\r\n", false,
       "", -1},
      {"no ST", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n", false, "", -1},
      {"empty ST", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST:\r\nMX: 1\r\n\r\n", false, "", -1},
      {"ST with a blank inside", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a b\r\nMX: 1\r\n\r\n",
       false, "", -1},
      {"a line without a colon", "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST a\r\nMX: 1\r\n\r\n",
       false, "", -1},
      {"empty", "", false, "", -1},
      {"too large",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nX: " + std::string(4096, 'x') + "\r\n\r\n",
       false, "", -1},
      {"a line too long",
       "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\nX: " + std::string(1100, 'x') + "\r\n\r\n",
       false, "", -1},
  };
  for (const auto& c : cases) {
    SsdpSearch search;
    EXPECT_EQ(ParseMSearch(c.datagram, search), c.ok) << c.what;
    // For a rejected datagram the contents of the output are not checked, so callers should read
    // it only after a true result.
    if (c.ok) {
      EXPECT_EQ(search.st, c.st) << c.what;
      EXPECT_EQ(search.mx, c.mx) << c.what;
    }
  }
  // The 40 extra headers are a few characters each and the whole comes to about 400 bytes, so
  // neither the size limit nor the line limit applies and the number of lines must cause the
  // refusal.
  std::string many = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: a\r\n";
  for (int i = 0; i < 40; ++i) {
    many += "X-" + std::to_string(i) + ": y\r\n";
  }
  SsdpSearch search;
  EXPECT_FALSE(ParseMSearch(many + "\r\n", search)) << "too many header lines";
}

// Returns a fresh device by value, so a test can change its copy. ContentDirectory is listed twice
// on purpose, to show that duplicates are dropped: four basic entries plus this repeat still give
// five targets.
AnnouncedDevice Device() {
  return {
      "uuid:abc",
      "http://192.168.7.2:8200/rootDesc.xml",
      "urn:schemas-upnp-org:device:MediaServer:2",
      {"urn:schemas-upnp-org:service:ContentDirectory:1", "urn:schemas-upnp-org:service:ConnectionManager:1",
       "urn:schemas-upnp-org:service:ContentDirectory:1"}};
}

// Covers the pairs of search target and USN that a device answers with, first the full list and
// then the selection made for one requested target.
TEST(SearchMatches, AnswersEachKindOfTargetWithItsUsn) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The order is root device, bare UDN, device type, then service types. A USN is the UDN, two
  // colons and the target, except for the bare UDN, where target and USN are the same.
  const Pairs all = {
      {"upnp:rootdevice", "uuid:abc::upnp:rootdevice"},
      {"uuid:abc", "uuid:abc"},
      {"urn:schemas-upnp-org:device:MediaServer:2", "uuid:abc::urn:schemas-upnp-org:device:MediaServer:2"},
      {"urn:schemas-upnp-org:service:ContentDirectory:1",
       "uuid:abc::urn:schemas-upnp-org:service:ContentDirectory:1"},
      {"urn:schemas-upnp-org:service:ConnectionManager:1",
       "uuid:abc::urn:schemas-upnp-org:service:ConnectionManager:1"},
  };
  EXPECT_EQ(AnnouncementTargets(Device()), all) << "each service type once";
  const struct {
    const char* st;
    Pairs expected;
  } cases[] = {
      {"ssdp:all", all},
      {"upnp:rootdevice", {all[0]}},
      {"uuid:abc", {all[1]}},
      {"urn:schemas-upnp-org:device:MediaServer:2", {all[2]}},
      // An older version is answered in the version asked for; a newer one is not.
      {"urn:schemas-upnp-org:device:MediaServer:1",
       {{"urn:schemas-upnp-org:device:MediaServer:1",
         "uuid:abc::urn:schemas-upnp-org:device:MediaServer:1"}}},
      {"urn:schemas-upnp-org:device:MediaServer:3", {}},
      {"urn:schemas-upnp-org:service:ContentDirectory:1", {all[3]}},
      {"urn:schemas-upnp-org:service:ContentDirectory:2", {}},
      {"urn:schemas-upnp-org:device:MediaRenderer:1", {}},
      {"uuid:abd", {}},
      {"uuid:ab", {}},
      {"urn:schemas-upnp-org:device:MediaServer:", {}},
  };
  // UDNs are compared whole, so uuid:ab and uuid:abd do not match uuid:abc. For types the version
  // must be a number no higher than the device's: version 2 answers 1 and 2 but not 3, and a type
  // ending in a colon matches nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(SearchMatches(Device(), c.st), c.expected) << c.st;
  }
  // Without a UDN no USN could be formed, so such a device has no matches even for ssdp:all.
  EXPECT_TRUE(SearchMatches(AnnouncedDevice{}, "ssdp:all").empty()) << "a device without a UDN";
}

// Messages are compared byte for byte, including header order, CRLF line ends and the blank line
// that ends the head.
TEST(SsdpMessages, AreTheHeadsUpnpAsksFor) {
  EXPECT_EQ(
      SsdpAliveMessage("upnp:rootdevice", "uuid:abc::upnp:rootdevice", "http://192.168.7.2:8200/rootDesc.xml",
                       "Linux/6.1 UPnP/1.0 obgw-client/0.1", 1800),
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
      "LOCATION: http://192.168.7.2:8200/rootDesc.xml\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
      "SERVER: Linux/6.1 UPnP/1.0 obgw-client/0.1\r\nUSN: uuid:abc::upnp:rootdevice\r\n\r\n");
  // A goodbye carries just the target and the USN: with the device leaving, there is no location
  // or lifetime to state.
  EXPECT_EQ(SsdpByebyeMessage("uuid:abc", "uuid:abc"),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: uuid:abc\r\nNTS: ssdp:byebye\r\nUSN: "
            "uuid:abc\r\n\r\n");
  // The date is passed in as text instead of being read from the clock, which is what makes an
  // exact comparison possible.
  EXPECT_EQ(SsdpSearchAnswer("ssdp:all", "uuid:abc", "http://192.168.7.2:8200/rootDesc.xml", "S", 900,
                             "Mon, 04 Jan 2027 14:28:46 GMT"),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=900\r\nDATE: Mon, 04 Jan 2027 14:28:46 GMT\r\nEXT:\r\n"
            "LOCATION: http://192.168.7.2:8200/rootDesc.xml\r\nSERVER: S\r\nST: ssdp:all\r\nUSN: uuid:abc\r\n"
            "CONTENT-LENGTH: 0\r\n\r\n");
  // Values from a description cannot add headers or end the head.
  const std::string injected =
      SsdpAliveMessage("urn:x\r\nEVIL: 1", "uuid:a\r\n\r\n", "http://h/\nX: y", "S", 1);
  // Line breaks inside values must not survive, whether CRLF or a lone LF, since a receiver would
  // read the rest of the value as a header of its own.
  EXPECT_EQ(injected.find("\r\nEVIL"), std::string::npos);
  EXPECT_EQ(injected.find("\nX:"), std::string::npos);
  // The first blank line must be the last four characters. One found earlier would come from the
  // USN value and cut off the headers after it.
  EXPECT_EQ(injected.find("\r\n\r\n"), injected.size() - 4);

  // The part after Linux/ varies with the host, so a pattern is used. It must be a single token
  // without blanks, because blanks separate the products in this header.
  const std::string server = SsdpServerHeader();
  EXPECT_TRUE(std::regex_match(server, std::regex("Linux/[^ \r\n]+ UPnP/1\\.0 obgw-client/0\\.1"))) << server;
}

// ---- the announcer on loopback ----

// A UDP socket on 127.0.0.X with a port of its own.
struct UdpPeer {
  int fd = -1;
  std::uint16_t port = 0;

  // The port in the address is left at zero so that the kernel picks one, and getsockname then
  // reads it back. On failure the test is marked failed but goes on, with port still 0.
  explicit UdpPeer(const char* address) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    socklen_t size = sizeof(local);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      ADD_FAILURE() << "cannot bind a UDP socket to " << address;
      return;
    }
    port = ntohs(local.sin_port);
  }
  // The object owns its descriptor. A copy would close the same number a second time, perhaps
  // after it has been given to another socket.
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer() {
    if (fd >= 0) {
      close(fd);
    }
  }

  void sendTo(std::uint16_t toPort, const std::string& datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(toPort);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }

  // Every datagram that comes within the time, or until `enough` of them say so.
  std::vector<std::string> receive(std::chrono::milliseconds within,
                                   const std::function<bool(const std::vector<std::string>&)>& enough) const {
    // The condition is tested before each wait and reading stops as soon as it holds. Datagrams
    // that arrive later stay queued in the socket for the next call, so a test can take the
    // traffic in stages.
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!enough(got)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      // The deadline is fixed at the start, so a steady flow of datagrams cannot prolong the call.
      // Less than a millisecond left is rounded down to zero and ends it.
      if (left <= 0) {
        break;
      }
      pollfd one{fd, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top of the loop, where the deadline
      // decides whether to wait again.
      if (poll(&one, 1, static_cast<int>(left)) <= 0) {
        continue;
      }
      char buffer[8192];
      const ssize_t size = recv(fd, buffer, sizeof(buffer), 0);
      // Empty datagrams and failed reads are left out, so a returned string has at least one byte.
      if (size > 0) {
        got.emplace_back(buffer, static_cast<std::size_t>(size));
      }
    }
    return got;
  }
};

// Counts the datagrams that contain all the parts, in any order and position. Callers end a part
// with CRLF where a longer value must not match, for example uuid:abc against
// uuid:abc::upnp:rootdevice.
std::size_t CountWith(const std::vector<std::string>& datagrams, const std::vector<std::string>& parts) {
  std::size_t count = 0;
  for (const std::string& datagram : datagrams) {
    bool all = true;
    for (const std::string& part : parts) {
      all = all && datagram.find(part) != std::string::npos;
    }
    count += all ? 1 : 0;
  }
  return count;
}

// Lets the kernel choose a port and gives it up on return, when the probe is destroyed, so that
// the announcer can bind the same number.
std::uint16_t FreeUdpPort() {
  UdpPeer probe("127.0.0.1");
  return probe.port;
}

// One announcer is taken through its whole life in stages: first announcements, answered searches,
// ignored ones, a changed device list, and stop. The later stages rely on the earlier ones having
// drained the sockets.
TEST(SsdpAnnouncerLoopback, AnnouncesAnswersAllowedSearchesAndSaysGoodbye) {
  using std::chrono::milliseconds;
  // Multicast on lo is not there everywhere, so the NOTIFYs are sent to a unicast socket here and searches go
  // straight to the announcer's port; the network test covers the group.
  UdpPeer listener("127.0.0.1");
  UdpPeer asker("127.0.0.1");
  UdpPeer stranger("127.0.0.2");
  SsdpAnnouncerOptions options;
  options.port = FreeUdpPort();
  options.notifyAddress = "127.0.0.1";
  options.notifyPort = listener.port;
  options.maxAgeSeconds = 120;
  // Allows exactly 127.0.0.1. The family is checked first, because the address field has meaning
  // only for IPv4.
  options.allow = [](const sockaddr_storage& peer) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return in.sin_family == AF_INET && in.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  };
  SsdpAnnouncer announcer;
  announcer.configure(options);
  std::string error;
  ASSERT_TRUE(announcer.start("127.0.0.1", error)) << error;

  AnnouncedDevice device = Device();
  device.location = "http://127.0.0.1:8200/rootDesc.xml";
  announcer.update({device});
  // Three copies of the five targets.
  const auto alive = listener.receive(milliseconds(3000), [](const std::vector<std::string>& got) {
    return CountWith(got, {"NTS: ssdp:alive"}) >= 15;
  });
  // Reading stops at the fifteenth alive message, so the total catches too few, while three copies
  // of single targets show that the fifteen are spread as intended.
  EXPECT_EQ(CountWith(alive,
                      {"NTS: ssdp:alive", "NT: upnp:rootdevice\r\n", "USN: uuid:abc::upnp:rootdevice\r\n",
                       "LOCATION: http://127.0.0.1:8200/rootDesc.xml\r\n", "CACHE-CONTROL: max-age=120\r\n"}),
            3u);
  EXPECT_EQ(CountWith(alive, {"NTS: ssdp:alive", "NT: urn:schemas-upnp-org:service:ConnectionManager:1\r\n"}),
            3u);
  EXPECT_EQ(CountWith(alive, {"NTS: ssdp:alive"}), 15u);

  // Asks for version 1 of a type that the device offers in version 2, so the answer must name
  // version 1 in both ST and USN.
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
      "ST: urn:schemas-upnp-org:device:MediaServer:1\r\nMX: 1\r\n\r\n";
  asker.sendTo(options.port, search);
  const auto answers =
      asker.receive(milliseconds(2500), [](const std::vector<std::string>& got) { return !got.empty(); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answers[0];
  EXPECT_EQ(
      CountWith(answers, {"ST: urn:schemas-upnp-org:device:MediaServer:1\r\n",
                          "USN: uuid:abc::urn:schemas-upnp-org:device:MediaServer:1\r\n",
                          "LOCATION: http://127.0.0.1:8200/rootDesc.xml\r\n", "EXT:\r\n", "SERVER: Linux/"}),
      1u)
      << answers[0];

  // Sent to the announcer's own address without MX, which is accepted and answered for all five
  // targets.
  asker.sendTo(options.port, "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n");
  const auto all =
      asker.receive(milliseconds(2500), [](const std::vector<std::string>& got) { return got.size() >= 5; });
  EXPECT_EQ(all.size(), 5u) << "every target, at once for a unicast search without MX";

  // Outside the allow check, malformed, or for something else: no answer.
  stranger.sendTo(options.port, search);
  asker.sendTo(options.port, "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\nMX: 1\r\n\r\n");
  asker.sendTo(options.port, std::string(5000, 'M'));
  asker.sendTo(
      options.port,
      "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: urn:x-other:device:Tv:1\r\nMX: 1\r\n\r\n");
  // The stranger's search has MX 1, so 1.5 seconds outlasts an answer delayed by up to a second.
  // The same wait covers the asker's datagrams, which is why a further 100 ms is enough there.
  EXPECT_TRUE(
      stranger.receive(milliseconds(1500), [](const std::vector<std::string>&) { return false; }).empty());
  EXPECT_TRUE(
      asker.receive(milliseconds(100), [](const std::vector<std::string>&) { return false; }).empty());
  // Four datagrams went unanswered but three are counted. That fits the stranger's, the one
  // without MAN and the oversized one; a valid search for a type nobody offers is no match, not an
  // ignored search.
  EXPECT_EQ(announcer.counts().searchesIgnored, 3u);

  // A device gone from the list is said goodbye to; the one left goes at stop.
  AnnouncedDevice second = device;
  second.udn = "uuid:second";
  second.serviceTypes.clear();
  announcer.update({device, second});
  listener.receive(milliseconds(1500), [](const std::vector<std::string>& got) {
    return CountWith(got, {"NTS: ssdp:alive", "USN: uuid:second\r\n"}) >= 3;
  });
  // An update hands over the complete list, so leaving the first device out is what withdraws it.
  // Its five targets get one goodbye each, and the remaining device gets none.
  announcer.update({second});
  const auto gone = listener.receive(milliseconds(1500), [](const std::vector<std::string>& got) {
    return CountWith(got, {"NTS: ssdp:byebye"}) >= 5;
  });
  EXPECT_EQ(CountWith(gone, {"NTS: ssdp:byebye", "USN: uuid:abc::upnp:rootdevice\r\n"}), 1u);
  EXPECT_EQ(CountWith(gone, {"NTS: ssdp:byebye", "uuid:second"}), 0u);

  const auto stopAt = std::chrono::steady_clock::now();
  // Stop sends the goodbyes for what is still announced. Two copies of three targets make the six
  // awaited below, and no alive message may be among them.
  announcer.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, milliseconds(1500)) << "stop is bounded";
  const auto bye = listener.receive(milliseconds(1000), [](const std::vector<std::string>& got) {
    return CountWith(got, {"NTS: ssdp:byebye"}) >= 6;
  });
  EXPECT_EQ(CountWith(bye, {"NTS: ssdp:byebye", "NT: upnp:rootdevice\r\n",
                            "USN: uuid:second::upnp:rootdevice\r\n"}),
            2u);
  EXPECT_EQ(CountWith(bye, {"NTS: ssdp:alive"}), 0u);
  // Stopping an announcer that has already stopped must simply return.
  announcer.stop();
}

TEST(SsdpAnnouncerLoopback, RepeatsTheAnnouncementBeforeHalfOfMaxAgeHasGone) {
  using std::chrono::milliseconds;
  UdpPeer listener("127.0.0.1");
  SsdpAnnouncerOptions options;
  options.port = FreeUdpPort();
  options.notifyAddress = "127.0.0.1";
  options.notifyPort = listener.port;
  // A short lifetime brings the repeats into the test's time: half of 2 seconds is the 1 second
  // that no gap may exceed.
  options.maxAgeSeconds = 2;
  SsdpAnnouncer announcer;
  announcer.configure(options);
  std::string error;
  ASSERT_TRUE(announcer.start("127.0.0.1", error)) << error;
  const auto start = std::chrono::steady_clock::now();
  announcer.update({Device()});
  // When each root-device NOTIFY came: the start's burst, then repeats.
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  const auto until = std::chrono::steady_clock::now() + milliseconds(3200);
  // Reads in slices of at most 50 ms and stamps a message when the read returns. Each read ends at
  // its first datagram, so the stamps stay close to the true arrival times.
  while (std::chrono::steady_clock::now() < until) {
    const auto got = listener.receive(milliseconds(50),
                                      [](const std::vector<std::string>& some) { return !some.empty(); });
    for (std::size_t i = 0; i < CountWith(got, {"NTS: ssdp:alive", "NT: upnp:rootdevice\r\n"}); ++i) {
      arrivals.push_back(std::chrono::steady_clock::now());
    }
  }
  announcer.stop();
  // What a cache needs: never half of max-age (1 s) without a NOTIFY. The start's three copies and repeats of
  // two, 0.5 to 1 s apart: at least two repeats in 3.2 s, and not many more.
  ASSERT_GE(arrivals.size(), 3u + 2 * 2);
  // The upper bound catches an announcer that floods the network: at 0.5 s apart, 3.2 s holds six
  // repeats, and the seventh is slack, which gives at most 17 messages.
  EXPECT_LE(arrivals.size(), 3u + 2 * 7);
  EXPECT_LT(arrivals.front() - start, milliseconds(300)) << "announced at once";
  // Each gap is measured from one arrival to the next, with 100 ms of tolerance for scheduling.
  // Copies of one burst give tiny gaps, so the pauses between bursts decide.
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_LT(arrivals[i] - arrivals[i - 1], milliseconds(1000 + 100)) << i;
  }
}

// The group joined on lo, when this host lets a socket do so; fd -1 when not.
int JoinGroupOnLoopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  ip_mreqn membership{};
  inet_pton(AF_INET, "239.255.255.250", &membership.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &membership.imr_address);
  // SO_REUSEADDR has to be set before bind to have an effect on it. The conditions stop at the
  // first failure, so no later call uses a bad descriptor.
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    // The descriptor may be open although a later step failed, so it is closed here and does not
    // leak when the test is skipped.
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

TEST(SsdpAnnouncerLoopback, SpreadsAnswersToAGroupSearchOverMx) {
  using std::chrono::milliseconds;
  const std::uint16_t port = FreeUdpPort();
  const int group = JoinGroupOnLoopback(port);
  if (group < 0) {
    GTEST_SKIP() << "this host does not let a socket join a multicast group on lo";
  }
  // The socket was needed just to find out whether joining works. It is closed before the
  // announcer starts on the same port, so it cannot take part in the traffic.
  close(group);
  SsdpAnnouncerOptions options;
  options.port = port;
  options.notifyPort = port;
  options.allow = [](const sockaddr_storage&) { return true; };
  SsdpAnnouncer announcer;
  announcer.configure(options);
  std::string error;
  ASSERT_TRUE(announcer.start("127.0.0.1", error)) << error;
  announcer.update({Device()});

  UdpPeer asker("127.0.0.1");
  in_addr loopback{};
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  // Selects lo as the outgoing interface for multicast. Without it the routing table would choose,
  // and the search might never reach the announcer.
  ASSERT_EQ(setsockopt(asker.fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback)), 0);
  // The ASSERT inside returns from the lambda alone. A failed send marks the test failed, but the
  // lines after the call still run.
  auto searchGroup = [&](const std::string& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    ASSERT_EQ(
        sendto(asker.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
        static_cast<ssize_t>(datagram.size()));
  };
  // Without MX a group search is not answered at all (a unicast one would be, at once).
  searchGroup(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n");
  EXPECT_TRUE(
      asker.receive(milliseconds(500), [](const std::vector<std::string>&) { return false; }).empty());

  // Taken before the send, so a measured delay can come out slightly too long but not too short.
  const auto sent = std::chrono::steady_clock::now();
  searchGroup(
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\nMX: "
      "2\r\n\r\n");
  std::vector<std::chrono::steady_clock::duration> delays;
  // Collects one delay per answer until all five targets have replied. An empty read means 3
  // seconds of silence, longer than the MX of 2, so nothing more is to be expected.
  while (delays.size() < 5) {
    const auto got =
        asker.receive(milliseconds(3000), [](const std::vector<std::string>& some) { return !some.empty(); });
    if (got.empty()) {
      break;
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      delays.push_back(std::chrono::steady_clock::now() - sent);
    }
  }
  announcer.stop();
  ASSERT_EQ(delays.size(), 5u) << "an answer for each target";
  // The largest delay serves both bounds: it may pass the 2 seconds of MX by 300 ms of slack, and
  // the chance that all five fall below 100 ms is (0.1 / 2) to the fifth power, about 3 in ten
  // million.
  EXPECT_LT(*std::max_element(delays.begin(), delays.end()), milliseconds(2300)) << "within MX";
  // Five independent delays in 0..2 s all under 100 ms would happen once in millions of runs.
  EXPECT_GT(*std::max_element(delays.begin(), delays.end()), milliseconds(100)) << "spread, not all at once";
  // The group search without MX was received but deliberately left unanswered, and that has to
  // show in the counter.
  EXPECT_GE(announcer.counts().searchesIgnored, 1u);
}

// The addresses fail for different reasons: empty, IPv6, five parts instead of four, and a
// well-formed IPv4 address from a documentation range that no interface here should have. Each
// must leave an error text, and stop must return even though start failed.
TEST(SsdpAnnouncerLoopback, StartRefusesWhatIsNoInterfaceOfThisHost) {
  for (const char* address : {"", "::1", "127.0.0.1.5", "192.0.2.77"}) {
    SsdpAnnouncer announcer;
    SsdpAnnouncerOptions options;
    options.port = FreeUdpPort();
    announcer.configure(options);
    std::string error;
    EXPECT_FALSE(announcer.start(address, error)) << address;
    EXPECT_FALSE(error.empty()) << address;
    announcer.stop();
  }
}

}  // namespace
}  // namespace obgw::client
