/*
 * Feeds device lists, descriptions, SOAP answers and URLs as literal text to the URL rewriter and
 * the media catalog, and compares what comes back, without a server. The tests follow the data: a
 * device list gives description URLs, a description gives the ContentDirectory control path,
 * request bodies are built for it, and answers are parsed into a BrowseResult, which is written
 * out as JSON, or its kind of items as a playlist. kDescription and kBrowseAnswer serve several
 * tests, some of which spoil copies of them with Replaced. Envelope and Didl wrap smaller bodies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/obgw_client/media_catalog.h"
#include "tools/obgw_client/url_rewrite.h"

namespace obgw::client {
namespace {

// A media server's device description as a LAN server writes it: no URLBase, a root-relative controlURL, the
// ContentDirectory after the ConnectionManager.
constexpr char kDescription[] = R"xml(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
  <specVersion><major>1</major><minor>0</minor></specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
    <friendlyName>nas: media</friendlyName>
    <UDN>uuid:4d696e69-444c-164e-9d41-b827eb1c5a21</UDN>
    <serviceList>
      <service>
        <serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>
        <controlURL>/ctl/ConnectionMgr</controlURL>
        <eventSubURL>/evt/ConnectionMgr</eventSubURL>
        <SCPDURL>/ConnectionMgr.xml</SCPDURL>
      </service>
      <service>
        <serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>
        <serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>
        <controlURL>/ctl/ContentDir</controlURL>
        <eventSubURL>/evt/ContentDir</eventSubURL>
        <SCPDURL>/ContentDir.xml</SCPDURL>
      </service>
    </serviceList>
  </device>
</root>
)xml";

constexpr char kDescriptionUrl[] = "http://127.0.0.1:8200/rootDesc.xml";

// A Browse answer as the server sends it: DIDL-Lite escaped inside <Result>, so a '&' in a title or a query
// reaches the wire as "&amp;amp;". Item 64$2 names an IPv6 host and a query, 64$3 a port that is not mapped,
// 64$4 has no res a player can GET, and 64$5 offers RTSP before HTTP.
constexpr char kBrowseAnswer[] = R"xml(<?xml version="1.0" encoding="utf-8"?>
<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:BrowseResponse xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><Result>&lt;DIDL-Lite xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;&gt;
&lt;container id=&quot;64$0&quot; parentID=&quot;64&quot; restricted=&quot;1&quot; searchable=&quot;1&quot; childCount=&quot;12&quot;&gt;&lt;dc:title&gt;Series&lt;/dc:title&gt;&lt;upnp:class&gt;object.container.storageFolder&lt;/upnp:class&gt;&lt;upnp:storageUsed&gt;-1&lt;/upnp:storageUsed&gt;&lt;/container&gt;
&lt;item id=&quot;64$1&quot; parentID=&quot;64&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Tom &amp;amp; Jerry, Episode 1&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;dc:date&gt;2021-04-02T19:11:55&lt;/dc:date&gt;&lt;res size=&quot;734003200&quot; duration=&quot;1:32:10.500&quot; resolution=&quot;1920x1080&quot; protocolInfo=&quot;http-get:*:video/x-matroska:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000&quot;&gt;http://192.168.1.5:8200/MediaItems/22.mkv&lt;/res&gt;&lt;upnp:albumArtURI dlna:profileID=&quot;JPEG_TN&quot;&gt;http://192.168.1.5:8200/AlbumArt/22-31.jpg&lt;/upnp:albumArtURI&gt;&lt;/item&gt;
&lt;item id=&quot;64$2&quot; parentID=&quot;64&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Concert&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.audioItem.musicTrack&lt;/upnp:class&gt;&lt;res duration=&quot;0:04:05&quot; protocolInfo=&quot;http-get:*:audio/mpeg:DLNA.ORG_PN=MP3&quot;&gt;http://[fd00::5]:8200/MediaItems/23.mp3?seek=0&amp;amp;client=tv&lt;/res&gt;&lt;/item&gt;
&lt;item id=&quot;64$3&quot; parentID=&quot;64&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Elsewhere&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;res protocolInfo=&quot;http-get:*:video/mp4:*&quot;&gt;http://192.168.1.5:9000/stream/7.mp4&lt;/res&gt;&lt;/item&gt;
&lt;item id=&quot;64$4&quot; parentID=&quot;64&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Local only&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;res protocolInfo=&quot;internal:192.168.1.5:video/mp4:*&quot;&gt;file:///srv/media/8.mp4&lt;/res&gt;&lt;/item&gt;
&lt;item id=&quot;64$5&quot; parentID=&quot;64&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Live&lt;/dc:title&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/upnp:class&gt;&lt;res protocolInfo=&quot;rtsp-rtp-udp:*:video/mp4:*&quot;&gt;rtsp://192.168.1.5:554/live&lt;/res&gt;&lt;res protocolInfo=&quot;http-get:*:video/mp2t:*&quot;&gt; http://192.168.1.5:8200/live.ts &lt;/res&gt;&lt;/item&gt;
&lt;/DIDL-Lite&gt;</Result><NumberReturned>6</NumberReturned><TotalMatches>40</TotalMatches><UpdateID>17</UpdateID></u:BrowseResponse></s:Body></s:Envelope>
)xml";

// An Envelope as kBrowseAnswer's, around any DIDL-Lite text.
std::string Envelope(const std::string& didl) {
  std::string escaped;
  for (const char c : didl) {
    // An '&' already in didl is escaped once more, so "&amp;" goes out as "&amp;amp;", just as in
    // kBrowseAnswer. Quotes may stay as they are in element text.
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  // Both counts are fixed at 1 whatever didl holds, even for an empty one, so a test that compares
  // counts gets these.
  return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:BrowseResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result>" +
         escaped +
         "</Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches></u:BrowseResponse>"
         "</s:Body></s:Envelope>";
}

std::string Didl(const std::string& body) {
  return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
         body + "</DIDL-Lite>";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. from must not be empty: find would match at once each time and the loop
  // would not end. If from does not occur, text comes back unchanged.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(RewriteUrlsTest, AuthoritiesOfMappedPortsOnly) {
  // Maps a port on the media server's side to the authority that takes its place, host and port
  // together. 8201 is part of a value here and not a key, so a URL with port 8201 stays as it is.
  // 80 is mapped for the URLs that give no port.
  const PortMap ports = {{8200, "127.0.0.1:8201"}, {80, "127.0.0.1:8202"}};
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"http://192.168.1.5:8200/MediaItems/22.mkv", "http://127.0.0.1:8201/MediaItems/22.mkv"},
      {"HTTP://NAS.local:8200?x=1#t", "HTTP://127.0.0.1:8201?x=1#t"},
      {"http://[fe80::5%25eth0]:8200/a?b=1&amp;amp;c=2", "http://127.0.0.1:8201/a?b=1&amp;amp;c=2"},
      {"Location: http://192.168.1.5:8200\r\n", "Location: http://127.0.0.1:8201\r\n"},
      {"Link: <http://192.168.1.5:8200>; rel=up", "Link: <http://127.0.0.1:8201>; rel=up"},
      // No port is port 80, and so are ":80" and an empty one.
      {"url(http://192.168.1.5/a.css) (http://nas:80) http://nas:/",
       "url(http://127.0.0.1:8202/a.css) (http://127.0.0.1:8202) http://127.0.0.1:8202/"},
      {"&lt;res&gt;http://192.168.1.5:8200&lt;/res&gt;", "&lt;res&gt;http://127.0.0.1:8201&lt;/res&gt;"},
      {"<a href='http://192.168.1.5:8200'>x</a>\thttp://192.168.1.5:8200 end",
       "<a href='http://127.0.0.1:8201'>x</a>\thttp://127.0.0.1:8201 end"},
      // Left alone: other ports, schemes and authorities, and ports that only wrap around to a mapped one.
      {"http://192.168.1.5:9000/x http://192.168.1.5:8201/", nullptr},
      {"https://192.168.1.5:8200/x xhttp://192.168.1.5:8200/x", nullptr},
      {"http://192.168.1.5:8200x/ http://192.168.1.5:8200:1/ http://192.168.1.5:8200.mkv", nullptr},
      {"http://user@192.168.1.5:8200/ http://a:b@192.168.1.5/", nullptr},
      {"http://192.168.1.5:73736/ http://192.168.1.5:18446744073709559816/", nullptr},
      {"http://%31.2.3.4:8200/ http://[fd00::5/ http://[nas]:8200/ http://:8200/ http://", nullptr},
  };
  for (const auto& c : cases) {
    // A null expectation means the text must come back byte for byte. Among those cases 73736 is
    // 65536 + 8200 and 18446744073709559816 is 2^64 + 8200: a port read into 16 or 64 bits without
    // a range check would look like the mapped 8200.
    const std::string expected = c.expected != nullptr ? c.expected : c.text;
    EXPECT_EQ(RewriteUrls(c.text, ports), expected) << c.text;
  }
  EXPECT_EQ(RewriteUrls("http://192.168.1.5:8200/", {}), "http://192.168.1.5:8200/");
}

TEST(RewriteUrlsTest, EscapedBrowseAnswerStaysReadableWithOnlyItsAuthoritiesChanged) {
  const std::string rewritten = RewriteUrls(kBrowseAnswer, {{8200, "127.0.0.1:8201"}});
  // Byte for byte the answer with the two mapped authorities replaced: the IPv6 one and the LAN address.
  EXPECT_EQ(rewritten, Replaced(Replaced(kBrowseAnswer, "192.168.1.5:8200", "127.0.0.1:8201"),
                                "[fd00::5]:8200", "127.0.0.1:8201"));
  const BrowseResult result = ParseBrowseResponse(rewritten);
  ASSERT_TRUE(result.ok) << result.error;
  std::vector<std::string> urls;
  for (const MediaItem& item : result.items) {
    urls.push_back(item.url);
  }
  // Four URLs from five items, as 64$4 has no HTTP res. The one on port 9000 keeps its LAN address
  // because that port has no mapping. "&amp;amp;" has become a plain "&" after two rounds of
  // unescaping, one for the SOAP and one for the DIDL-Lite.
  EXPECT_EQ(urls, (std::vector<std::string>{"http://127.0.0.1:8201/MediaItems/22.mkv",
                                            "http://127.0.0.1:8201/MediaItems/23.mp3?seek=0&client=tv",
                                            "http://192.168.1.5:9000/stream/7.mp4",
                                            "http://127.0.0.1:8201/live.ts"}));
}

TEST(RewritableTypeTest, MarkupWithLinksOnly) {
  for (const char* type :
       {"text/xml", "text/xml; charset=\"utf-8\"", "Application/XML", "text/html;charset=UTF-8",
        "application/xhtml+xml", "application/soap+xml; charset=utf-8", " image/svg+xml "}) {
    EXPECT_TRUE(IsRewritableType(type)) << type;
  }
  // A +xml suffix counts just when a type, one slash and a subtype name come before it, so "+xml",
  // "application/+xml" and "application/xml/x+xml" are refused. The names are compared whole:
  // "text/xmlx" is not text/xml.
  for (const char* type :
       {"", " ", "video/x-matroska", "audio/mpeg", "image/jpeg", "application/octet-stream", "text/plain",
        "+xml", "application/+xml", "text/xmlx", "application/xml/x+xml", "text/html-sandboxed"}) {
    EXPECT_FALSE(IsRewritableType(type)) << type;
  }
}

TEST(DeviceListTest, ServersOfWellFormedLinesInOrder) {
  const std::vector<MediaServer> servers = ParseDeviceList(
      "http://127.0.0.1:8200/rootDesc.xml\tnas: media\n"
      "\n"
      "http://127.0.0.1:0/rootDesc.xml\tport zero\n"
      "http://127.0.0.1:65536/rootDesc.xml\tport too large\n"
      "http://127.0.0.1:x/rootDesc.xml\tport not a number\n"
      "http://192.168.1.5:8200/rootDesc.xml\tnot on the PC\n"
      "http://127.0.0.1:9000/desc x.xml\ta space in the path\n"
      "https://127.0.0.1:9000/desc.xml\tanother scheme\n"
      "http://127.0.0.1:52100/dev/desc?uuid=4d69#top\t\r\n"
      "http://127.0.0.1:2869\tunnamed path\n"
      "http://127.0.0.1:8080/M\xC3\xBAsica.xml\tM\xC3\xBAsica\n");
  ASSERT_EQ(servers.size(), 4U);
  EXPECT_EQ(servers[0].descriptionUrl, "http://127.0.0.1:8200/rootDesc.xml");
  EXPECT_EQ(servers[0].port, 8200);
  EXPECT_EQ(servers[0].path, "/rootDesc.xml");
  EXPECT_EQ(servers[0].friendlyName, "nas: media");
  EXPECT_EQ(servers[1].port, 52100);
  // The query stays and the fragment "#top" goes, since a fragment is not sent in a request.
  EXPECT_EQ(servers[1].path, "/dev/desc?uuid=4d69");
  EXPECT_EQ(servers[1].friendlyName, "");
  EXPECT_EQ(servers[2].port, 2869);
  EXPECT_EQ(servers[2].path, "/");
  // The path goes into request lines; the name is shown as the server gave it.
  EXPECT_EQ(servers[3].path, "/M%C3%BAsica.xml");
  EXPECT_EQ(servers[3].friendlyName, "M\xC3\xBAsica");
  EXPECT_TRUE(ParseDeviceList("").empty());
}

TEST(ControlPathTest, ContentDirectoryResolvedToAPath) {
  // A description with the ContentDirectory given by controlURL, under an optional URLBase.
  const auto description = [](const std::string& urlBase, const std::string& controlUrl) {
    // urlBase is a whole element or nothing, while controlUrl is raw XML text: the "&#13;&#10;" in
    // one case reaches the resolver as a real line break.
    return std::string("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">") + urlBase +
           "<device><serviceList><service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1"
           "</serviceType><controlURL>" +
           controlUrl + "</controlURL></service></serviceList></device></root>";
  };
  const struct {
    std::string description;
    const char* descriptionUrl;
    const char* expected;
  } cases[] = {
      {kDescription, kDescriptionUrl, "/ctl/ContentDir"},
      {description("<URLBase>http://192.168.1.5:8200/upnp/</URLBase>", "cds/control?v=1"), kDescriptionUrl,
       "/upnp/cds/control?v=1"},
      {description("", "../cds/./control"), "http://127.0.0.1:49152/dev/desc/root.xml", "/dev/cds/control"},
      {description("", "control"), "http://127.0.0.1:49152", "/control"},
      {description("<URLBase>http://192.168.1.5:8200</URLBase>", "\n  ../../x  \n"), kDescriptionUrl, "/x"},
      {description("", "http://192.168.1.5:8200/ContentDirectory/control#frag"), kDescriptionUrl,
       "/ContentDirectory/control"},
      {description("", "//192.168.1.5:8200"), kDescriptionUrl, "/"},
      // A controlURL is outside input that goes into a request line.
      {description("", "/ctl/Content Dir&#13;&#10;X-Injected: 1"), kDescriptionUrl,
       "/ctl/Content%20Dir%0D%0AX-Injected:%201"},
      {description("", "urn:nowhere"), kDescriptionUrl, ""},
      {description("", ""), kDescriptionUrl, ""},
  };
  // For "../cds/./control" against "/dev/desc/root.xml", root.xml goes first, leaving
  // "/dev/desc/"; ".." steps up to "/dev/", "." adds nothing, and the result is
  // "/dev/cds/control". In "../../x" the steps past the root are dropped and "/x" is left. A
  // URLBase wins over the description's own URL.
  for (const auto& c : cases) {
    EXPECT_EQ(ContentDirectoryControlPath(c.description, c.descriptionUrl), c.expected) << c.description;
  }
}

TEST(ControlPathTest, EmbeddedDevicesPrefixesAndWhatHasNone) {
  // ContentDirectory:2 in an embedded device, with prefixed element names; the first matching service wins.
  const std::string embedded =
      "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device><d:serviceList><d:service>"
      "<d:serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</d:serviceType>"
      "<d:controlURL>/cm</d:controlURL></d:service></d:serviceList><d:deviceList><d:device><d:serviceList>"
      "<d:service><d:serviceType> urn:schemas-upnp-org:service:ContentDirectory:2 </d:serviceType>"
      "<d:controlURL>/media/cds</d:controlURL></d:service><d:service>"
      "<d:serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</d:serviceType>"
      "<d:controlURL>/second</d:controlURL></d:service></d:serviceList></d:device></d:deviceList></d:device>"
      "</d:root>";
  // The search reads elements by local name, whatever the prefix, trims the blanks around
  // serviceType and goes down into deviceList. The ConnectionManager's "/cm" comes first in the
  // text but is of another type.
  EXPECT_EQ(ContentDirectoryControlPath(embedded, kDescriptionUrl), "/media/cds");

  // Just the serviceType changes: the serviceId still ends in ContentDirectory, without ":1", so
  // this also shows that the id is not what is matched.
  const std::string onlyConnectionManager = Replaced(kDescription, "ContentDirectory:1", "AVTransport:1");
  // The cut comes after both service elements are complete, so the control URL is there to read,
  // yet a document that breaks off gives nothing.
  const std::string truncated =
      std::string(kDescription).substr(0, std::string(kDescription).find("</device>"));
  // Well-formed, and harmless at this size: refused all the same, as no server needs entities.
  const std::string entities =
      Replaced(Replaced(kDescription, "<?xml version=\"1.0\"?>",
                        "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aa\"><!ENTITY b \"&a;&a;\">]>"),
               "/ctl/ContentDir", "/&b;");
  // 100000 elements one inside the other, closed properly. Code that recursed once a level would
  // risk running out of stack; the call has to come back with an empty path instead.
  std::string deep;
  for (int i = 0; i < 100000; ++i) {
    deep += "<device>";
  }
  for (int i = 0; i < 100000; ++i) {
    deep += "</device>";
  }
  for (const std::string& none : {onlyConnectionManager, truncated, entities, deep, std::string("not xml")}) {
    EXPECT_EQ(ContentDirectoryControlPath(none, kDescriptionUrl), "") << none.substr(0, 200);
  }
}

TEST(BrowseRequestTest, EscapedObjectIdAndPaging) {
  // The id holds four characters that need escaping in the body, and '$', which does not. Start
  // 100 and count 50 differ, so a swap of the two arguments would show.
  const std::string body = BrowseRequestBody("64$1&<\"x\">", 100, 50);
  EXPECT_NE(body.find("<ObjectID>64$1&amp;&lt;&quot;x&quot;&gt;</ObjectID>"), std::string::npos) << body;
  EXPECT_NE(body.find("<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"), std::string::npos);
  EXPECT_NE(body.find("<StartingIndex>100</StartingIndex><RequestedCount>50</RequestedCount>"),
            std::string::npos);
  EXPECT_NE(body.find("<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"),
            std::string::npos);
}

TEST(BrowseResponseTest, ItemsAndContainersOfAServersAnswer) {
  const BrowseResult result = ParseBrowseResponse(kBrowseAnswer);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.error, "");
  // These are the server's own numbers. It counts one container and five items, while items below
  // holds four because 64$4 is left out, so paging by the size of the two lists would fall behind
  // the server's position.
  EXPECT_EQ(result.numberReturned, 6U);
  EXPECT_EQ(result.totalMatches, 40U);
  ASSERT_EQ(result.containers.size(), 1U);
  EXPECT_EQ(result.containers[0].id, "64$0");
  EXPECT_EQ(result.containers[0].title, "Series");
  ASSERT_EQ(result.items.size(), 4U);
  EXPECT_EQ(result.items[0].id, "64$1");
  EXPECT_EQ(result.items[0].title, "Tom & Jerry, Episode 1");
  EXPECT_EQ(result.items[0].url, "http://192.168.1.5:8200/MediaItems/22.mkv");
  EXPECT_EQ(result.items[0].mimeType, "video/x-matroska");
  // The duration 1:32:10.500 is 3600 + 1920 + 10.5 seconds.
  EXPECT_DOUBLE_EQ(result.items[0].durationSeconds, 5530.5);
  EXPECT_EQ(result.items[1].url, "http://[fd00::5]:8200/MediaItems/23.mp3?seek=0&client=tv");
  EXPECT_DOUBLE_EQ(result.items[1].durationSeconds, 245);
  EXPECT_EQ(result.items[2].id, "64$3");
  // A res without a duration gives -1, so 0 stays free for a real length.
  EXPECT_DOUBLE_EQ(result.items[2].durationSeconds, -1);
  // 64$4 has nothing to GET; 64$5's HTTP res, after its RTSP one, with the blanks around the URL dropped.
  EXPECT_EQ(result.items[3].id, "64$5");
  EXPECT_EQ(result.items[3].url, "http://192.168.1.5:8200/live.ts");
  EXPECT_EQ(result.items[3].mimeType, "video/mp2t");
}

TEST(BrowseResponseTest, Durations) {
  // Expected are seconds, or -1 for text that does not fit hours, minutes and seconds with an
  // optional fraction. Hours may have three digits, as 100:00:00 shows, but minutes and seconds
  // must be below 60. A fraction is decimal digits or a quotient below one: "0:01:02.1/4" is 62 +
  // 1/4, while ".3/2" and ".1/0" are refused.
  const struct {
    const char* duration;
    double seconds;
  } cases[] = {
      {"0:00:05", 5},
      {"1:32:10.500", 5530.5},
      {"12:00:00.25", 43200.25},
      {"0:01:02.1/4", 62.25},
      {"100:00:00", 360000},
      {"1:60:00", -1},
      {"1:00:60", -1},
      {"1:00", -1},
      {"-1:00:00", -1},
      {"0:01:02.", -1},
      {"0:01:02.3/2", -1},
      {"0:01:02.1/0", -1},
      {"1:02:03x", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    const BrowseResult result = ParseBrowseResponse(Envelope(
        Didl(std::string("<item id=\"1\"><dc:title>t</dc:title><res duration=\"") + c.duration +
             "\" protocolInfo=\"http-get:*:video/mp4:*\">http://192.168.1.5:8200/1.mp4</res></item>")));
    ASSERT_TRUE(result.ok) << result.error;
    // An unreadable duration costs the item nothing but its length; the entry itself stays.
    ASSERT_EQ(result.items.size(), 1U);
    EXPECT_DOUBLE_EQ(result.items[0].durationSeconds, c.seconds) << c.duration;
  }
}

TEST(BrowseResponseTest, OtherShapesOfAGoodAnswer) {
  // DIDL-Lite in CDATA rather than escaped; an empty folder answered with an empty Result.
  const BrowseResult cdata = ParseBrowseResponse(
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:BrowseResponse "
      "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><Result><![CDATA[" +
      Didl("<container id=\"1$2\"><dc:title>A &amp; B</dc:title></container>") +
      "]]></Result><NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches></u:BrowseResponse>"
      "</s:Body></s:Envelope>");
  ASSERT_TRUE(cdata.ok) << cdata.error;
  ASSERT_EQ(cdata.containers.size(), 1U);
  EXPECT_EQ(cdata.containers[0].title, "A & B");

  // An empty Result is a valid answer with no entries, unlike an answer with no Result element,
  // which FaultsAndAnswersThatCannotBeRead expects to fail.
  const BrowseResult empty = ParseBrowseResponse(Envelope(""));
  EXPECT_TRUE(empty.ok) << empty.error;
  EXPECT_TRUE(empty.items.empty());
  EXPECT_TRUE(empty.containers.empty());
}

TEST(BrowseResponseTest, FaultsAndAnswersThatCannotBeRead) {
  // The useful text sits in detail, so errorDescription and errorCode are what the message is
  // built from; faultstring says just "UPnPError". The next fault has no detail, and there
  // faultstring is the message.
  const std::string upnpFault =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client"
      "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
      "xmlns=\"urn:schemas-upnp-org:control-1-0\">"
      "<errorCode>701</errorCode><errorDescription>No such object</errorDescription></UPnPError></detail>"
      "</s:Fault></s:Body></s:Envelope>";
  const BrowseResult fault = ParseBrowseResponse(upnpFault);
  EXPECT_FALSE(fault.ok);
  EXPECT_EQ(fault.error, "No such object (UPnP error 701)");
  const BrowseResult bare = ParseBrowseResponse(
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
      "<faultcode>s:Server</faultcode><faultstring>Internal "
      "error</faultstring></s:Fault></s:Body></s:Envelope>");
  EXPECT_FALSE(bare.ok);
  EXPECT_EQ(bare.error, "Internal error");

  // Well-formed, but nested past any real answer.
  std::string deep;
  // Envelope escapes this text, so the outer document stays shallow and it is the inner DIDL-Lite
  // parse that meets the depth.
  for (int i = 0; i < 100000; ++i) {
    deep += "<item>";
  }
  for (int i = 0; i < 100000; ++i) {
    deep += "</item>";
  }
  const std::string answer = kBrowseAnswer;
  for (const std::string& unreadable : {
           // In order: a cut answer, an empty one, one that is not XML, SOAP without a Result,
           // DIDL-Lite with an unclosed item, a DOCTYPE with entities, the deep nesting, a title
           // of 131072 characters, and 17 MiB of blanks after a good answer. XML allows blanks
           // after the root element, so the last is refused for its size alone.
           answer.substr(0, answer.size() / 2),
           std::string(""),
           std::string("HTTP/1.1 500 Internal Server Error"),
           Replaced(Replaced(answer, "<Result>", "<Other>"), "</Result>", "</Other>"),
           Envelope("<DIDL-Lite><item id=\"1\"></DIDL-Lite>"),
           Envelope("<!DOCTYPE d [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>" +
                    Didl("<item><dc:title>&b;</dc:title></item>")),
           Envelope(deep),
           Envelope(Didl("<item id=\"1\"><dc:title>" + std::string(1 << 17, 'x') + "</dc:title></item>")),
           answer + std::string(17 << 20, ' '),
       }) {
    const BrowseResult result = ParseBrowseResponse(unreadable);
    EXPECT_FALSE(result.ok) << unreadable.substr(0, 200);
    EXPECT_NE(result.error, "") << unreadable.substr(0, 200);
    // A failed parse hands out no partial lists, so a caller cannot show half an answer as a whole
    // one.
    EXPECT_TRUE(result.items.empty() && result.containers.empty() && result.order.empty());
  }
}

TEST(BrowseResponseTest, WhatThePageShowsOfEachEntry) {
  // Each pair in order is a flag, true for a folder, and an index into containers or items. 64$5
  // is the sixth entry of the answer but {false, 3}: the folder is counted in the other list and
  // 64$4 is not kept.
  const BrowseResult result = ParseBrowseResponse(kBrowseAnswer);
  ASSERT_TRUE(result.ok) << result.error;
  // The answer's order, folders and items side by side, only the items with something to GET.
  EXPECT_EQ(result.order, (std::vector<std::pair<bool, std::size_t>>{
                              {true, 0}, {false, 0}, {false, 1}, {false, 2}, {false, 3}}));
  const MediaFolder& series = result.containers[0];
  EXPECT_EQ(series.upnpClass, "object.container.storageFolder");
  EXPECT_EQ(series.childCount, 12);
  EXPECT_EQ(series.thumbnailUrl, "");
  const MediaItem& movie = result.items[0];
  EXPECT_EQ(movie.upnpClass, "object.item.videoItem");
  EXPECT_EQ(movie.sizeBytes, 734003200);
  EXPECT_EQ(movie.resolution, "1920x1080");
  EXPECT_EQ(movie.thumbnailUrl, "http://192.168.1.5:8200/AlbumArt/22-31.jpg");
  const MediaItem& concert = result.items[1];
  EXPECT_EQ(concert.upnpClass, "object.item.audioItem.musicTrack");
  // The concert's res has no size attribute, and -1 says so, as it does for a missing duration.
  EXPECT_EQ(concert.sizeBytes, -1);
  EXPECT_EQ(concert.resolution, "");
  EXPECT_EQ(concert.thumbnailUrl, "");
}

TEST(BrowseResponseTest, PlayedResThumbnailAndTheirAttributes) {
  // info fills the last two fields of protocolInfo, the MIME type and the DLNA parameters, and
  // attributes goes in as written, so a case can leave it empty.
  const auto res = [](const std::string& attributes, const std::string& info, const std::string& url) {
    return "<res " + attributes + " protocolInfo=\"http-get:*:" + info + "\">" + url + "</res>";
  };
  const std::string full = res("size=\"2048000\" resolution=\"4000x3000\"", "image/jpeg:DLNA.ORG_PN=JPEG_LRG",
                               "http://nas:8200/full.jpg");
  const std::string small = res("size=\"4100\" resolution=\"160x120\"",
                                "image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1", "http://nas:8200/tn.jpg");
  // url and thumbnail are what must be chosen from body; size and resolution belong to the res
  // that plays. So with the thumbnail listed first the size is still 2048000 and not 4100.
  const struct {
    std::string body;
    const char* url;
    const char* thumbnail;
    long long size;
    const char* resolution;
  } cases[] = {
      // A picture as servers list it, the thumbnail after the picture or before it.
      {full + small, "http://nas:8200/full.jpg", "http://nas:8200/tn.jpg", 2048000, "4000x3000"},
      {small + full, "http://nas:8200/full.jpg", "http://nas:8200/tn.jpg", 2048000, "4000x3000"},
      // Only a thumbnail: it is what plays, and what shows.
      {small, "http://nas:8200/tn.jpg", "http://nas:8200/tn.jpg", 4100, "160x120"},
      // Album art wins over a thumbnail res.
      {"<upnp:albumArtURI>http://nas:8200/art.jpg</upnp:albumArtURI>" + full + small,
       "http://nas:8200/full.jpg", "http://nas:8200/art.jpg", 2048000, "4000x3000"},
      // Profiles that only begin like a thumbnail's, and PNG_TN, which is one.
      {res("", "image/jpeg:DLNA.ORG_PN=JPEG_TNX", "http://nas:8200/a.jpg") +
           res("", "image/png:DLNA.ORG_PN=PNG_TN", "http://nas:8200/b.png"),
       "http://nas:8200/a.jpg", "http://nas:8200/b.png", -1, ""},
      // Attributes that are not numbers are left out, not guessed at.
      {res("size=\"12 MB\" resolution=\"1920 x 1080\"", "video/mp4:*", "http://nas:8200/v.mp4"),
       "http://nas:8200/v.mp4", "", -1, ""},
      {res("size=\"-5\" resolution=\"x1080\"", "video/mp4:*", "http://nas:8200/v.mp4"),
       "http://nas:8200/v.mp4", "", -1, ""},
      {res("size=\"99999999999999999999\" resolution=\"1920x\"", "video/mp4:*", "http://nas:8200/v.mp4"),
       "http://nas:8200/v.mp4", "", -1, ""},
      {res("size=\" 42 \"", "video/mp4:*", "http://nas:8200/v.mp4"), "http://nas:8200/v.mp4", "", 42, ""},
  };
  // How the odd values come out: "12 MB" and "-5" are not plain digits, 99999999999999999999 does
  // not fit in 64 bits, and "x1080" lacks its width, so the fields fall back to -1 or empty. " 42
  // " loses its blanks and gives 42. DLNA.ORG_PN is compared whole, so the JPEG_TNX res is an
  // ordinary picture and the one that plays.
  for (const auto& c : cases) {
    const BrowseResult result = ParseBrowseResponse(
        Envelope("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                 "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item id=\"9\">" +
                 c.body + "</item></DIDL-Lite>"));
    ASSERT_TRUE(result.ok) << result.error;
    // The items in this table have no dc:title, and are kept all the same.
    ASSERT_EQ(result.items.size(), 1U) << c.body;
    EXPECT_EQ(result.items[0].url, c.url) << c.body;
    EXPECT_EQ(result.items[0].thumbnailUrl, c.thumbnail) << c.body;
    EXPECT_EQ(result.items[0].sizeBytes, c.size) << c.body;
    EXPECT_EQ(result.items[0].resolution, c.resolution) << c.body;
  }
}

TEST(SearchTest, CriteriaAndRequestEscaped) {
  // criteria is the text before XML escaping. A quote and a backslash each get a backslash in
  // front, so a title that ends in a backslash ends in two, and not in one that would swallow the
  // closing quote.
  const struct {
    const char* text;
    const char* criteria;
  } cases[] = {
      {"Tom", R"(dc:title contains "Tom")"},
      // A quote would end the string and let the rest read as more criteria.
      {R"(a" or dc:title exists "true)", R"(dc:title contains "a\" or dc:title exists \"true")"},
      {R"(back\slash\)", R"(dc:title contains "back\\slash\\")"},
      {"", R"(dc:title contains "")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleContainsCriteria(c.text), c.criteria) << c.text;
  }
  // Two escapings, one inside the other: the quotes around Jerry first get a backslash for the
  // criteria, then XML turns each quote into &quot; and leaves the backslash. The reader undoes
  // them the other way round, so their order matters.
  const std::string body =
      SearchRequestBody("64$1&<x>", TitleContainsCriteria("Tom & \"Jerry\" <1>"), 200, 50);
  EXPECT_NE(
      body.find("<u:Search xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                "<ContainerID>64$1&amp;&lt;x&gt;</ContainerID><SearchCriteria>dc:title contains "
                "&quot;Tom &amp; \\&quot;Jerry\\&quot; &lt;1&gt;&quot;</SearchCriteria><Filter>*</Filter>"
                "<StartingIndex>200</StartingIndex><RequestedCount>50</RequestedCount>"),
      std::string::npos)
      << body;
  EXPECT_NE(
      SearchCapabilitiesRequestBody().find("<u:GetSearchCapabilities "
                                           "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                                           "</u:GetSearchCapabilities>"),
      std::string::npos);
}

TEST(SearchTest, CapabilitiesAnswers) {
  // caps is a whole SearchCaps element. An empty string leaves it out, which makes the answer a
  // failure, whereas an empty element is a good answer that offers no search.
  const auto answer = [](const std::string& caps) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:GetSearchCapabilitiesResponse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" +
           caps + "</u:GetSearchCapabilitiesResponse></s:Body></s:Envelope>";
  };
  const struct {
    std::string soap;
    bool ok;
    const char* caps;
    bool titles;
  } cases[] = {
      {answer("<SearchCaps>dc:creator,dc:date,dc:title,upnp:album,upnp:artist</SearchCaps>"), true,
       "dc:creator,dc:date,dc:title,upnp:album,upnp:artist", true},
      {answer("<SearchCaps> * </SearchCaps>"), true, "*", true},
      {answer("<SearchCaps>upnp:class, dc:title </SearchCaps>"), true, "upnp:class, dc:title", true},
      // No Search at all, or none on titles.
      {answer("<SearchCaps></SearchCaps>"), true, "", false},
      {answer("<SearchCaps/>"), true, "", false},
      {answer("<SearchCaps>upnp:artist,dc:titles,dc:title:x</SearchCaps>"), true,
       "upnp:artist,dc:titles,dc:title:x", false},
      {answer(""), false, "", false},
      {"<s:Envelope "
       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault><faultstring>UPnPError"
       "</faultstring><detail><UPnPError><errorCode>401</errorCode><errorDescription>Invalid Action"
       "</errorDescription><SearchCaps>*</SearchCaps></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
       false, "", false},
      {answer("<SearchCaps>dc:title"), false, "", false},
  };
  for (const auto& c : cases) {
    const SearchCapabilities caps = ParseSearchCapabilities(c.soap);
    EXPECT_EQ(caps.ok, c.ok) << c.soap;
    EXPECT_EQ(caps.ok, caps.error.empty()) << c.soap;
    EXPECT_EQ(caps.caps, c.caps) << c.soap;
    // The list is split at commas and trimmed, and a name must match whole: dc:titles and
    // dc:title:x do not count as dc:title. A lone "*" covers titles too.
    EXPECT_EQ(CanSearchTitles(caps.caps), c.titles) << c.soap;
  }
  // Index 7 is the fault, so a case put in before it moves the index. Its detail also holds a
  // SearchCaps of "*", which must not be read as an answer.
  EXPECT_EQ(ParseSearchCapabilities(cases[7].soap).error, "Invalid Action (UPnP error 401)");
}

TEST(JsonTest, StringsAlwaysParseWhateverTheServerWrote) {
  // json has no quotes around it, so whoever writes the value must add them. The second text is
  // given with its length of 8 because it holds a zero byte. Control characters come out as a u
  // escape with four hex digits, line breaks and tabs too, and so does 0x7f.
  const struct {
    std::string text;
    const char* json;
  } cases[] = {
      {"Tom & \"Jerry\" \\ </script>", R"(Tom & \"Jerry\" \\ </script>)"},
      {std::string("a\0b\r\n\t\x1f\x7f", 8), R"(a\u0000b\u000d\u000a\u0009\u001f\u007f)"},
      // UTF-8 of two, three and four bytes passes as it is.
      {"M\xC3\xBAsica \xE2\x82\xAC \xF0\x9F\x8E\xAC", "M\xC3\xBAsica \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      // Bytes that are not UTF-8: Latin-1, a lone continuation, overlong forms, a surrogate, past U+10FFFF,
      // and a sequence cut short at the end.
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"\x80x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // EF BF BD is U+FFFD, the replacement character. One is written for each byte that cannot be
  // used, not one for the whole bad sequence: the overlong E0 80 AF gives three, and E2 82, cut
  // short before its third byte, gives two.
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.text), c.json) << c.text;
  }
}

TEST(JsonTest, BrowsePageInTheAnswersOrderWithOnlyWhatWasGiven) {
  BrowseResult result = ParseBrowseResponse(kBrowseAnswer);
  ASSERT_TRUE(result.ok) << result.error;
  // As serve leaves them: URLs it cannot relay dropped.
  result.items[2].url.clear();
  // start is the 200 passed in, and returned and total are the server's counts, 6 and 40, though
  // five entries follow. A value that is missing has no key: 64$3 lost its URL above and had no
  // duration or size, so neither those nor a url appear. Durations are written with three
  // decimals.
  EXPECT_EQ(BrowsePageJson(result, 200),
            "{\"start\":200,\"returned\":6,\"total\":40,\"entries\":[\n"
            "{\"kind\":\"folder\",\"id\":\"64$0\",\"title\":\"Series\","
            "\"class\":\"object.container.storageFolder\",\"childCount\":12},\n"
            "{\"kind\":\"item\",\"id\":\"64$1\",\"title\":\"Tom & Jerry, Episode "
            "1\",\"class\":\"object.item.videoItem\","
            "\"url\":\"http://192.168.1.5:8200/MediaItems/22.mkv\",\"mime\":\"video/x-matroska\","
            "\"duration\":5530.500,\"size\":734003200,\"resolution\":\"1920x1080\","
            "\"thumbnail\":\"http://192.168.1.5:8200/AlbumArt/22-31.jpg\"},\n"
            "{\"kind\":\"item\",\"id\":\"64$2\",\"title\":\"Concert\",\"class\":\"object.item.audioItem."
            "musicTrack\","
            "\"url\":\"http://[fd00::5]:8200/MediaItems/23.mp3?seek=0&client=tv\",\"mime\":\"audio/mpeg\","
            "\"duration\":245.000},\n"
            "{\"kind\":\"item\",\"id\":\"64$3\",\"title\":\"Elsewhere\",\"class\":\"object.item.videoItem\","
            "\"mime\":\"video/mp4\"},\n"
            "{\"kind\":\"item\",\"id\":\"64$5\",\"title\":\"Live\",\"class\":\"object.item.videoItem\","
            "\"url\":\"http://192.168.1.5:8200/live.ts\",\"mime\":\"video/mp2t\"}]}\n");
  // A title that is markup and quotes stays text inside its string.
  const BrowseResult hostile = ParseBrowseResponse(Envelope(
      Didl("<container id=\"&quot;1\"><dc:title>\"},{\"kind\":\"item\",\"url\":\"javascript:x\"} &lt;img "
           "src=x onerror=alert(1)&gt;</dc:title></container>")));
  ASSERT_TRUE(hostile.ok) << hostile.error;
  // The quotes of the title are escaped, so the braces and keys between them stay part of one
  // string. The container gave no class or childCount, and both keys are missing.
  EXPECT_EQ(BrowsePageJson(hostile, 0),
            "{\"start\":0,\"returned\":1,\"total\":1,\"entries\":[\n{\"kind\":\"folder\",\"id\":\"\\\"1\","
            "\"title\":"
            "\"\\\"},{\\\"kind\\\":\\\"item\\\",\\\"url\\\":\\\"javascript:x\\\"} <img src=x "
            "onerror=alert(1)>\"}]}\n");
  EXPECT_EQ(BrowsePageJson(BrowseResult{}, 0), "{\"start\":0,\"returned\":0,\"total\":0,\"entries\":[]}\n");
}

TEST(M3uTest, OneEntryPerItemWhateverItsTitleAndUrlHold) {
  // items[2] has no URL and gets no entry, so four items make three. Lengths are cut to whole
  // seconds: 5530.9 gives 5530 and 0.5 gives 0; items[1] keeps the default, which comes out as -1.
  std::vector<MediaItem> items(4);
  items[0].title = "Tom & Jerry, Episode 1";
  items[0].url = "http://127.0.0.1:8201/MediaItems/22.mkv";
  items[0].durationSeconds = 5530.9;
  // Line breaks and the tab each become a blank, which keeps the title on its own line. The comma
  // becomes U+201A, a character that looks like it, because a comma ends the length in an #EXTINF
  // line.
  items[1].title = "two\r\nlines\t#EXTINF:0,x";
  items[1].url = "http://127.0.0.1:8201/a b\n#c.mp3";
  items[2].title = "no URL";
  items[3].title = "";
  // A playlist line that begins with '#' is read as a directive or comment, so the leading '#'
  // must go out as %23. In items[1] the '#' comes later in the line and stays.
  items[3].url = "#EXTM3U";
  items[3].durationSeconds = 0.5;
  EXPECT_EQ(M3uPlaylist(items),
            "#EXTM3U\n"
            "#EXTINF:5530,Tom & Jerry\xE2\x80\x9A Episode 1\n"
            "http://127.0.0.1:8201/MediaItems/22.mkv\n"
            "#EXTINF:-1,two  lines #EXTINF:0\xE2\x80\x9Ax\n"
            "http://127.0.0.1:8201/a%20b%0A#c.mp3\n"
            "#EXTINF:0,\n"
            "%23EXTM3U\n");
  EXPECT_EQ(M3uPlaylist({}), "#EXTM3U\n");
}

}  // namespace
}  // namespace obgw::client
