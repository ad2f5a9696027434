/*
 * Tests of the device list, from its parsers up to a real search. Table-driven cases feed URLs and
 * description documents straight to the parsing functions. Further tests give UpnpDeviceListMaker
 * hooks that return canned servers and documents, so that filtering, duplicates and the
 * size-then-fill calls are checked without a network. Another replaces the instance factory to
 * count how often the shared instance is made and destroyed. The last runs the system's maker
 * against a small SSDP and HTTP server on its own thread. The discovery settings and the factory
 * are process-wide, so tests that change them put the defaults back at their end.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices/device_list.h"
#include "platform/devices/device_list_maker.h"

namespace obgw {
namespace {

// Stands in for the interface lookup, so that results do not depend on the addresses of the
// machine running the tests.
bool OnlyThisHost(const std::string& host) {
  return host == "192.168.1.5" || host == "127.0.0.1" || host == "::1";
}

TEST(DeviceListTest, DescriptionUrlsAreMovedToLoopbackOrDropped) {
  struct Case {
    const char* url;
    const char* local;  // "" when dropped
  };
  // A URL without a port gains an explicit :80 and one without a path gains "/". Ports are
  // accepted from 1 to 65535 and must be digits throughout, so 0, 65536 and 80a drop the URL, as
  // do user information and an unclosed IPv6 bracket.
  const Case cases[] = {
      {"http://192.168.1.5:8200/rootDesc.xml", "http://127.0.0.1:8200/rootDesc.xml"},
      {"HTTP://192.168.1.5/desc?x=1", "http://127.0.0.1:80/desc?x=1"},
      {"http://192.168.1.5:8200", "http://127.0.0.1:8200/"},
      {"http://[::1]:9000/d.xml", "http://127.0.0.1:9000/d.xml"},
      {"http://192.168.1.6:8200/rootDesc.xml", ""},  // another machine
      {"http://example.com:8200/rootDesc.xml", ""},
      {"https://192.168.1.5:8200/rootDesc.xml", ""},
      {"http://192.168.1.5:0/x", ""},
      {"http://192.168.1.5:65536/x", ""},
      {"http://192.168.1.5:80a/x", ""},
      {"http://user@192.168.1.5:8200/x", ""},
      {"http://[::1/x", ""},
      {"http:///x", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LocalDescriptionUrl(c.url, OnlyThisHost), c.local) << c.url;
  }
  EXPECT_TRUE(IsLocalHostAddress("127.0.0.1"));
  EXPECT_TRUE(IsLocalHostAddress("127.3.2.1"));
  EXPECT_TRUE(IsLocalHostAddress("::1"));
  EXPECT_FALSE(IsLocalHostAddress("198.51.100.77"));  // a documentation address, on no interface
  // The check takes address text only; a host name is not resolved, even one that usually means
  // loopback.
  EXPECT_FALSE(IsLocalHostAddress("localhost"));
}

TEST(DeviceListTest, FriendlyNameOfTheRootDevice) {
  const std::string longName(300, 'n');
  // 255 letters plus a two-byte UTF-8 letter make 257 bytes, one over the limit of 256. A plain
  // cut would keep the lone byte C3, so the whole letter has to go and 255 bytes remain.
  const std::string accented = std::string(255, 'a') + "\xC3\xA9";  // the cut would split the last letter
  struct Case {
    std::string xml;
    std::string name;
  };
  // In the Tom and Jerry case, the unknown entity and the surrogate reference D800 stay as
  // written, while tab, CR and LF each become one space, which gives the three spaces before "x".
  // Only blanks at the ends are trimmed. An empty name element does not count, so the next one is
  // used.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
       "</specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
       "<friendlyName>Living room</friendlyName></device></root>",
       "Living room"},
      // An embedded device's name comes first in the text; the root's counts.
      {"<root><device><deviceList><device><friendlyName>Inner</friendlyName></device></deviceList>"
       "<friendlyName>Outer</friendlyName></device></root>",
       "Outer"},
      {"<root><device><upnp:friendlyName a=\"x>y\">Prefixed</upnp:friendlyName></device></root>", "Prefixed"},
      {"<root><device><friendlyName>  Tom &amp; Jerry &lt;3 &#65;&#x42; &bogus; &#xD800;\t\r\nx "
       "</friendlyName>"
       "</device></root>",
       "Tom & Jerry <3 AB &bogus; &#xD800;   x"},
      {"<root><device><friendlyName><![CDATA[a<b>]]> c</friendlyName></device></root>", "a<b> c"},
      {"<root><!-- <device><friendlyName>Commented</friendlyName></device> --><device>"
       "<friendlyName>Real</friendlyName></device></root>",
       "Real"},
      {"<root><device><friendlyName/><friendlyName>Second</friendlyName></device></root>", "Second"},
      {"<root><device><deviceType>x</deviceType></device><friendlyName>Outside</friendlyName></root>", ""},
      {"<root><device><friendlyName>Unterminated", ""},
      {"<root><device><friendlyName", ""},
      {"<root><friendlyName>No device</friendlyName></root>", ""},
      {"<root><device><friendlyName>" + longName + "</friendlyName></device></root>", std::string(256, 'n')},
      {"<root><device><friendlyName>" + accented + "</friendlyName></device></root>", std::string(255, 'a')},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseFriendlyName(c.xml), c.name) << c.xml;
  }
}

// The name goes in unescaped, so a caller must pass text that is already valid XML content.
std::string Description(const std::string& name) {
  return "<root><device><friendlyName>" + name + "</friendlyName></device></root>";
}

TEST(DeviceListTest, ListHasOneLinePerReachableLocalServer) {
  std::vector<std::string> fetched;
  UpnpDeviceListMaker::Hooks hooks;
  hooks.discover = [](int) {
    return std::vector<FoundDevice>{{"http://192.168.1.5:8200/rootDesc.xml"},
                                    {"http://127.0.0.1:8200/rootDesc.xml"},  // the same server again
                                    {"http://192.168.1.9:8200/rootDesc.xml"},
                                    {"http://192.168.1.5:9000/gone.xml"},
                                    {"http://[::1]:7000/desc.xml"}};
  };
  hooks.fetch = [&](const std::string& url, std::string& body) {
    fetched.push_back(url);
    if (url.find("gone") != std::string::npos) {
      return false;
    }
    // A tab separates the URL from the name in a list line, so one inside a name has to come out
    // as a space.
    body = Description(url.find("7000") != std::string::npos ? "Photos\tand video" : "Music");
    return true;
  };
  hooks.isLocalAddress = OnlyThisHost;
  UpnpDeviceListMaker maker(hooks);
  const std::string expected =
      "http://127.0.0.1:8200/rootDesc.xml\tMusic\n"
      "http://127.0.0.1:7000/desc.xml\tPhotos and video\n";
  EXPECT_EQ(maker.MakeList(), expected);
  // The log shows that URLs are rewritten and duplicates dropped before anything is fetched: three
  // fetches for five answers, in the order of the answers. It is compared here, before the size
  // call below can add to it.
  EXPECT_EQ(fetched,
            (std::vector<std::string>{"http://127.0.0.1:8200/rootDesc.xml", "http://127.0.0.1:9000/gone.xml",
                                      "http://127.0.0.1:7000/desc.xml"}));

  // Size, then fill with exactly that text.
  int size = 0;
  ASSERT_NE(maker.GetLocalDeviceList(nullptr, &size), 0);
  EXPECT_EQ(size, static_cast<int>(expected.size() + 1));
  // One byte short, with room for the text but not for its terminating zero: the fill must refuse
  // rather than cut the text. The capacity has its own variable so that size keeps the measured
  // value for the next fill.
  std::vector<char> small(static_cast<std::size_t>(size - 1));
  int smallSize = size - 1;
  EXPECT_EQ(maker.GetLocalDeviceList(small.data(), &smallSize), 0);
  std::vector<char> buffer(static_cast<std::size_t>(size));
  ASSERT_NE(maker.GetLocalDeviceList(buffer.data(), &size), 0);
  EXPECT_STREQ(buffer.data(), expected.c_str());
  EXPECT_EQ(maker.GetLocalDeviceList(buffer.data(), nullptr), 0);
}

TEST(DeviceListTest, FillHandsOutTheMeasuredList) {
  int round = 0;
  UpnpDeviceListMaker::Hooks hooks;
  hooks.discover = [&](int) {
    // Each discovery finds one server more than the one before, so a fill that searched again
    // would give a visibly longer text.
    ++round;
    std::vector<FoundDevice> found;
    found.reserve(static_cast<std::size_t>(round));
    for (int i = 0; i < round; ++i) {
      found.push_back({"http://127.0.0.1:" + std::to_string(8000 + i) + "/d.xml"});
    }
    return found;
  };
  hooks.fetch = [](const std::string&, std::string& body) {
    body = Description("S");
    return true;
  };
  hooks.isLocalAddress = OnlyThisHost;
  UpnpDeviceListMaker maker(hooks);
  int size = 0;
  ASSERT_NE(maker.GetLocalDeviceList(nullptr, &size), 0);
  // A larger buffer than needed is fine; the list did not change in between.
  std::vector<char> buffer(static_cast<std::size_t>(size) + 100, 'x');
  // One line here is 30 bytes, so size is 31 and the buffer 131. A second discovery's 61 bytes
  // would fit too, and would show up as a wrong length instead of a failed call.
  int capacity = static_cast<int>(buffer.size());
  ASSERT_NE(maker.GetLocalDeviceList(buffer.data(), &capacity), 0);
  EXPECT_EQ(std::strlen(buffer.data()) + 1, static_cast<std::size_t>(size));
  EXPECT_EQ(round, 1);
}

TEST(DeviceListTest, NoAnswerGivesAnEmptyList) {
  // Only discover is set; with no server found there is nothing to check for locality or to fetch.
  UpnpDeviceListMaker::Hooks hooks;
  int waited = 0;
  hooks.discover = [&](int waitMs) {
    waited = waitMs;
    return std::vector<FoundDevice>{};
  };
  UpnpDeviceListMaker maker(hooks);
  int size = 0;
  ASSERT_NE(maker.GetLocalDeviceList(nullptr, &size), 0);
  // Just the terminating zero: an empty list is a success, not a failure.
  EXPECT_EQ(size, 1);
  EXPECT_EQ(waited, kDeviceDiscoveryWaitDefaultMs);
  SetDeviceDiscoveryWait(50);
  maker.MakeList();
  EXPECT_EQ(waited, 100);  // clamped
  SetDeviceDiscoveryWait(kDeviceDiscoveryWaitDefaultMs);
}

// Counts its live objects in a variable of the test, which must therefore outlive each instance.
class CountedMaker : public DeviceListMaker {
 public:
  explicit CountedMaker(int& alive) : alive_(alive) { ++alive_; }
  ~CountedMaker() override { --alive_; }
  int GetLocalDeviceList(char*, int*) override { return 0; }

 private:
  int& alive_;
};

TEST(DeviceListTest, OneInstanceWhileAnyoneHoldsIt) {
  int alive = 0;
  int made = 0;
  // The factory refers to this test's local variables, so it has to be replaced before the test
  // returns.
  DeviceListMaker::SetFactory([&] {
    ++made;
    return std::make_unique<CountedMaker>(alive);
  });
  DeviceListMaker* first = DeviceListMaker::GetInstance();
  DeviceListMaker* second = DeviceListMaker::GetInstance();
  EXPECT_EQ(first, second);
  EXPECT_EQ(made, 1);
  DeviceListMaker::RemoveInstance();
  // Two GetInstance calls against one RemoveInstance: the second holder still keeps the instance
  // alive.
  EXPECT_EQ(alive, 1);
  DeviceListMaker::RemoveInstance();
  EXPECT_EQ(alive, 0);
  DeviceListMaker::RemoveInstance();  // one too many does no harm
  // Had the surplus release pushed the count below zero, this call would start from a wrong count;
  // instead it makes a second instance.
  EXPECT_NE(DeviceListMaker::GetInstance(), nullptr);
  EXPECT_EQ(made, 2);
  DeviceListMaker::RemoveInstance();
  DeviceListMaker::SetFactory({});
}

// A media server on loopback: answers SSDP searches for its type (sent to
// the multicast group through the loopback interface) and serves its
// description over HTTP.
class LoopbackMediaServer {
 public:
  // The name is placed in the XML as it is, so markup characters must arrive already escaped.
  explicit LoopbackMediaServer(std::string friendlyName) : name_(std::move(friendlyName)) {}
  // The thread polls both sockets, so it is joined before they are closed. This also works after a
  // failed start, when there may be no thread and a descriptor may still be -1.
  ~LoopbackMediaServer() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    for (const int fd : {ssdp_, http_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  // False when this host cannot carry multicast over loopback.
  bool start(const std::vector<std::string>& locations) {
    http_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname reports it below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (http_ < 0 || ::bind(http_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(http_, 8) != 0 ||
        ::getsockname(http_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return false;
    }
    port = ntohs(address.sin_port);
    for (std::string location : locations) {
      if (location == "self") {
        location = "http://127.0.0.1:self/rootDesc.xml";
      }
      // "self" as the port: this server's.
      if (const std::size_t self = location.find(":self/"); self != std::string::npos) {
        // Replaces only the four letters after the colon: with port 40000, ":self/" becomes
        // ":40000/".
        location.replace(self + 1, 4, std::to_string(port));
      }
      locations_.push_back(location);
    }
    ssdp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
    membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    // SO_REUSEADDR has to come before bind, so that the SSDP port can be shared with other
    // programs that set it too.
    if (ssdp_ < 0 || ::setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(ssdp_, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0 ||
        ::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      return false;
    }
    // Started last: the port, locations and sockets are complete by now and are not changed while
    // the thread runs, so they need no lock.
    thread_ = std::thread([this] { run(); });
    return true;
  }

  int port = 0;
  std::atomic<int> searches{0};

 private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{ssdp_, POLLIN, 0}, {http_, POLLIN, 0}};
      // The 50 ms limit lets the loop notice stop_ when no traffic arrives.
      if (::poll(fds, 2, 50) <= 0) {
        continue;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        answerSearch();
      }
      if ((fds[1].revents & POLLIN) != 0) {
        serveDescription();
      }
    }
  }

  void answerSearch() {
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n =
        ::recvfrom(ssdp_, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Other SSDP traffic reaches this port as well; only datagrams naming the media server type
    // are counted and answered.
    if (n <= 0 ||
        std::string(buffer, static_cast<std::size_t>(n)).find("MediaServer:1") == std::string::npos) {
      return;
    }
    ++searches;
    // One reply per location, so a location listed twice is announced twice for a single search.
    for (const std::string& location : locations_) {
      const std::string reply =
          "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
          "\r\nSERVER: Linux UPnP/1.0 test/1.0\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
          "USN: uuid:4d696e69-444c-164e-9d41-000000000001::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n";
      ::sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  void serveDescription() {
    const int client = ::accept(http_, nullptr, nullptr);
    if (client < 0) {
      return;
    }
    std::string request;
    char buffer[1024];
    // Reads up to the blank line that ends the request headers. The path is not looked at: each
    // request gets the same document, even after a timeout or an early close.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd fd{client, POLLIN, 0};
      if (::poll(&fd, 1, 2000) <= 0) {
        break;
      }
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) {
        break;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string body =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>" +
        name_ + "</friendlyName></device></root>";
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(client);
  }

  std::string name_;
  std::vector<std::string> locations_;
  int ssdp_ = -1;
  int http_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DeviceListTest, FindsAMediaServerBySsdpOverLoopback) {
  LoopbackMediaServer server("Loopback &amp; Co");
  // The same server announced twice, and once under an address of another
  // host with this server's port: taken for local, it would be listed twice.
  if (!server.start({"self", "self", "http://198.51.100.77:self/other.xml"})) {
    GTEST_SKIP() << "no multicast over loopback on this host";
  }
  // The search goes out through loopback only.
  SetDeviceDiscoveryInterface("127.0.0.1");
  SetDeviceDiscoveryWait(1000);
  auto maker = CreateSystemDeviceListMaker();
  int size = 0;
  ASSERT_NE(maker->GetLocalDeviceList(nullptr, &size), 0);
  std::vector<char> list(static_cast<std::size_t>(size));
  ASSERT_NE(maker->GetLocalDeviceList(list.data(), &size), 0);
  SetDeviceDiscoveryInterface("");
  SetDeviceDiscoveryWait(kDeviceDiscoveryWaitDefaultMs);
  // At least one, since a client may repeat its search datagram.
  EXPECT_GE(server.searches.load(), 1);
  // Other programs on this host may answer on loopback too (another suite's
  // media servers): only the lines naming this server's port are its own.
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  std::istringstream lines(list.data());
  std::string ownLines;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, own.size(), own) == 0) {
      ownLines += line + "\n";
    }
  }
  EXPECT_EQ(ownLines, own + "rootDesc.xml\tLoopback & Co\n") << list.data();
}

}  // namespace
}  // namespace obgw
