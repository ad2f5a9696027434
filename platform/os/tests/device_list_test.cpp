/*
 * Checks the making of the device list, from the URL rewrite and the name parser up to the shared
 * DeviceListMaker instance. Hooks replace discovery, fetching and the local-address test, so
 * MakeList and GetLocalDeviceList work on fixed answers while the tests count the rounds and
 * record the URLs and the wait. The discovery wait and the factory are shared by the whole
 * process, so a test that changes one resets it at its end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/device_list.h"
#include "platform/os/device_list_maker.h"

namespace obgw {
namespace {

// Compares plain text, so "::1" matches only when the brackets of the URL have been taken off
// first.
bool OnlyThisHost(const std::string& host) {
  return host == "192.168.1.5" || host == "127.0.0.1" || host == "::1";
}

TEST(DeviceListTest, DescriptionUrlsAreMovedToLoopbackOrDropped) {
  struct Case {
    const char* url;
    const char* local;  // "" when dropped
  };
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
  EXPECT_FALSE(IsLocalHostAddress("192.0.2.1"));  // a documentation address, on no interface
  // Only literal addresses count; a host name answers false even when it would resolve to this
  // machine.
  EXPECT_FALSE(IsLocalHostAddress("localhost"));
}

TEST(DeviceListTest, FriendlyNameOfTheRootDevice) {
  const std::string longName(300, 'n');
  // 255 letters and a two-byte one make 257 bytes, one over the limit of 256. Cutting at 256 would
  // leave a lone 0xC3, so the whole letter goes and 255 bytes remain.
  const std::string accented = std::string(255, 'a') + "\xC3\xA9";  // the cut would split the last letter
  struct Case {
    std::string xml;
    std::string name;
  };
  // In the "Tom" case the outer blanks are trimmed, and tab, carriage return and line feed each
  // become one space, hence three before the x. &#65; and &#x42; turn into A and B, while an
  // unknown entity and the surrogate D800 stay as written. An empty name element is passed over
  // for the next one.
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

// The name goes in unescaped, so it must hold no markup characters.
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
    // Recorded before the outcome is decided, so that failed fetches show up in the comparison as
    // well.
    fetched.push_back(url);
    if (url.find("gone") != std::string::npos) {
      return false;
    }
    // A tab separates URL and name in the list, so one inside a name has to become a space or the
    // line would split wrongly.
    body = Description(url.find("7000") != std::string::npos ? "Photos\tand video" : "Music");
    return true;
  };
  hooks.isLocalAddress = OnlyThisHost;
  UpnpDeviceListMaker maker(hooks);
  const std::string expected =
      "http://127.0.0.1:8200/rootDesc.xml\tMusic\n"
      "http://127.0.0.1:7000/desc.xml\tPhotos and video\n";
  EXPECT_EQ(maker.MakeList(), expected);
  EXPECT_EQ(fetched,
            (std::vector<std::string>{"http://127.0.0.1:8200/rootDesc.xml", "http://127.0.0.1:9000/gone.xml",
                                      "http://127.0.0.1:7000/desc.xml"}));

  // Size, then fill with exactly that text.
  int size = 0;
  ASSERT_NE(maker.GetLocalDeviceList(nullptr, &size), 0);
  // The size counts the terminating zero.
  EXPECT_EQ(size, static_cast<int>(expected.size() + 1));
  // One byte short: the call must answer 0 instead of handing out a cut list.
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
    // Each discovery finds one server more than the last, so a fill that searched again would
    // return a longer list than the one measured. The final check that round is still 1 shows that
    // it did not.
    ++round;
    std::vector<FoundDevice> found;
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
  int capacity = static_cast<int>(buffer.size());
  ASSERT_NE(maker.GetLocalDeviceList(buffer.data(), &capacity), 0);
  // The buffer was filled with 'x', so strlen gives this length only if the zero was written right
  // behind the list.
  EXPECT_EQ(std::strlen(buffer.data()) + 1, static_cast<std::size_t>(size));
  EXPECT_EQ(round, 1);
}

TEST(DeviceListTest, NoAnswerGivesAnEmptyList) {
  UpnpDeviceListMaker::Hooks hooks;
  int waited = 0;
  hooks.discover = [&](int waitMs) {
    waited = waitMs;
    return std::vector<FoundDevice>{};
  };
  UpnpDeviceListMaker maker(hooks);
  int size = 0;
  ASSERT_NE(maker.GetLocalDeviceList(nullptr, &size), 0);
  // An empty list is still a success and needs one byte, for the terminating zero.
  EXPECT_EQ(size, 1);
  EXPECT_EQ(waited, kDeviceDiscoveryWaitDefaultMs);
  // The maker already exists, so this also shows that the wait is read at each discovery and not
  // when the maker is built.
  SetDeviceDiscoveryWait(50);
  maker.MakeList();
  EXPECT_EQ(waited, 100);  // clamped
  SetDeviceDiscoveryWait(kDeviceDiscoveryWaitDefaultMs);
}

// Counts the living objects through a reference, which lets the test see when the shared instance
// is destroyed; the counter must outlive each maker.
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
  DeviceListMaker::SetFactory([&] {
    ++made;
    return std::make_unique<CountedMaker>(alive);
  });
  DeviceListMaker* first = DeviceListMaker::GetInstance();
  DeviceListMaker* second = DeviceListMaker::GetInstance();
  EXPECT_EQ(first, second);
  EXPECT_EQ(made, 1);
  // Two GetInstance calls need two RemoveInstance calls: the first leaves the object alive, the
  // second destroys it.
  DeviceListMaker::RemoveInstance();
  EXPECT_EQ(alive, 1);
  DeviceListMaker::RemoveInstance();
  EXPECT_EQ(alive, 0);
  DeviceListMaker::RemoveInstance();  // one too many does no harm
  EXPECT_NE(DeviceListMaker::GetInstance(), nullptr);
  // After the last holder has let go, the next GetInstance calls the factory again.
  EXPECT_EQ(made, 2);
  DeviceListMaker::RemoveInstance();
  // The factory refers to alive and made, which end with this test, so it must not stay set.
  DeviceListMaker::SetFactory({});
}

}  // namespace
}  // namespace obgw
