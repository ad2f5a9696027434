/*
 * Searches the network for media servers and turns the answers into the list text. MakeList runs
 * the discover hook, rewrites each URL with LocalDescriptionUrl, drops the foreign and repeated
 * ones, fetches each remaining description and takes the name from it with ParseFriendlyName.
 * GetLocalDeviceList keeps that text in thread-local storage between the size call and the fill
 * call, so both must come from the same thread to share one search. The three hooks stand between
 * this logic and the network, with SSDP, HTTP and the interface table as defaults.
 */
#include "platform/devices/device_list_maker.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "common/text.h"

namespace obgw {
namespace {

constexpr char kMediaServerType[] = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr std::size_t kFriendlyNameLimit = 256;
// A description document is a few kilobytes; anything far larger is not one.
constexpr int kDescriptionLimit = 1 << 20;

// ---- discovery and fetching ----

std::vector<FoundDevice> DiscoverBySsdp(int waitMs) {
  std::vector<FoundDevice> found;
  int error = 0;
  const std::string interfaceName = DeviceDiscoveryInterface();
  // A null interface name leaves the choice of interface to the system. The search is IPv4 only
  // (the 0) with a TTL of 2. A search that fails yields no devices, just like one without answers.
  UPNPDev* devices =
      upnpDiscoverDevice(kMediaServerType, waitMs, interfaceName.empty() ? nullptr : interfaceName.c_str(),
                         nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  for (const UPNPDev* device = devices; device != nullptr; device = device->pNext) {
    // A cached answer of another kind (minissdpd) is not a media server.
    if (device->descURL == nullptr || device->st == nullptr ||
        std::strncmp(device->st, "urn:schemas-upnp-org:device:MediaServer:", 40) != 0) {
      // The 40 characters compared end at the colon before the version number, so a MediaServer:2
      // answer is kept as well.
      continue;
    }
    found.push_back({device->descURL});
  }
  freeUPNPDevlist(devices);
  return found;
}

bool FetchByHttp(const std::string& url, std::string& body) {
  int size = 0;
  int status = 0;
  // miniwget returns a malloc'ed buffer, so it has to be released with free, on the early return
  // too.
  std::unique_ptr<char, decltype(&std::free)> data(
      static_cast<char*>(miniwget(url.c_str(), &size, 0, &status)), std::free);
  if (!data || status != 200 || size < 0 || size > kDescriptionLimit) {
    return false;
  }
  body.assign(data.get(), static_cast<std::size_t>(size));
  return true;
}

// ---- the description document ----

bool StartsWithAt(const std::string& text, std::size_t pos, const char* prefix) {
  // Near the end of the text the comparison covers just the characters left and so fails for a
  // longer prefix. pos must not exceed text.size(), or compare throws.
  return text.compare(pos, std::strlen(prefix), prefix) == 0;
}

// Character data with its entity and character references decoded; an
// unknown or malformed reference stays as written.
void AppendDecoded(std::string& out, const std::string& text, std::size_t begin, std::size_t end) {
  static constexpr std::pair<const char*, char> kEntities[] = {
      {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  for (std::size_t i = begin; i < end; ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const std::size_t semicolon = text.find(';', i);
    // The semicolon must lie inside the range and at most 10 characters after the ampersand. The
    // longest code point fits: in "&#x10FFFF;" it is 9 away. A lone ampersand in plain text is
    // thus copied as it is.
    if (semicolon == std::string::npos || semicolon >= end || semicolon - i > 10) {
      out += '&';
      continue;
    }
    bool decoded = false;
    // Looking ahead is within bounds because a semicolon is known to follow: i + 1 is at most its
    // position, and after a '#' so is i + 2.
    if (text[i + 1] == '#') {
      const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
      const std::size_t digits = i + (hex ? 3 : 2);
      const std::string number = text.substr(digits, semicolon - digits);
      char* stop = nullptr;
      const unsigned long code = std::strtoul(number.c_str(), &stop, hex ? 16 : 10);
      // For "&#x41;" the digits are "41", giving code 65, "A". The first character is checked
      // because strtoul would accept leading blanks or a sign. Zero is refused since it would end
      // the zero-terminated list early, and surrogates since they have no valid UTF-8 form.
      if (!number.empty() && *stop == '\0' && std::isxdigit(static_cast<unsigned char>(number[0])) &&
          code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
        appendUtf8(out, static_cast<std::uint32_t>(code));
        decoded = true;
      }
    } else {
      for (const auto& [name, character] : kEntities) {
        if (StartsWithAt(text, i + 1, name) && i + 1 + std::strlen(name) == semicolon + 1) {
          out += character;
          decoded = true;
          break;
        }
      }
    }
    if (decoded) {
      // The loop's own increment then steps past the semicolon. In the other case only the
      // ampersand is written and the rest follows as ordinary characters.
      i = semicolon;
    } else {
      out += '&';
    }
  }
}

// The local part of a tag name: "upnp:friendlyName" and "friendlyName" alike.
std::string LocalName(const std::string& name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

std::string CleanName(const std::string& raw) {
  std::string name;
  for (const char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    // Tabs and line ends would break the list's lines.
    name += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) {
    return {};
  }
  name = name.substr(first, name.find_last_not_of(' ') - first + 1);
  if (name.size() > kFriendlyNameLimit) {
    // name[cut] is the first byte dropped. While it is a continuation byte the cut moves back, so
    // a three-byte character starting at offset 255 is dropped whole and 255 bytes remain.
    std::size_t cut = kFriendlyNameLimit;
    // Never end inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    name.resize(cut);
  }
  return name;
}

// ---- addresses ----

bool IsInterfaceAddress(int family, const void* address) {
  // address must point to an in_addr for AF_INET and to an in6_addr for AF_INET6. If the
  // interfaces cannot be read the answer is false, so the server is left out.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return false;
  }
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // Some interfaces have no address, and getifaddrs gives a null pointer for them.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) {
      continue;
    }
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      found = std::memcmp(&in->sin_addr, address, sizeof in->sin_addr) == 0;
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      found = std::memcmp(&in6->sin6_addr, address, sizeof in6->sin6_addr) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The thread's last measured list, so that the fill call hands out exactly
// the text whose size the size call reported.
thread_local std::string measuredList;
// Tells an empty measured list from no measured list: when no server was found, the fill must
// still hand out that empty text and not search again.
thread_local bool haveMeasuredList = false;

}  // namespace

bool IsLocalHostAddress(const std::string& host) {
  // Only numeric addresses are recognised. Nothing is resolved, so a host name, "localhost"
  // included, gives false.
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 || IsInterfaceAddress(AF_INET, &v4);
  }
  // A zone ("fe80::1%eth0") does not change whose address it is.
  const std::string bare = host.substr(0, host.find('%'));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || IsInterfaceAddress(AF_INET6, &v6);
  }
  return false;
}

std::string LocalDescriptionUrl(const std::string& url,
                                const std::function<bool(const std::string&)>& isLocal) {
  static constexpr char kScheme[] = "http://";
  constexpr std::size_t schemeLength = sizeof kScheme - 1;
  if (url.size() < schemeLength || strncasecmp(url.c_str(), kScheme, schemeLength) != 0) {
    return {};
  }
  // The authority ends at the first '/', '?' or '#', or at the end of the URL.
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", schemeLength), url.size());
  const std::string authority = url.substr(schemeLength, authorityEnd - schemeLength);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    return {};
  }
  std::string host;
  std::string portText;
  if (authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      return {};
    }
    // For "[::1]:8200" the host becomes "::1" and the port text "8200". The brackets are needed
    // because a plain host is cut at its first colon.
    host = authority.substr(1, close - 1);
    // Zones are written "%25eth0" inside a URL.
    if (const std::size_t zone = host.find("%25"); zone != std::string::npos) {
      host.erase(zone + 1, 2);
    }
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        return {};
      }
      portText = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      portText = authority.substr(colon + 1);
    }
  }
  long port = 80;
  if (!portText.empty()) {
    // Five digits at most keep strtol from overflowing; values such as 0 or 99999 are then refused
    // by the range check. An empty port text keeps 80.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
      return {};
    }
    port = std::strtol(portText.c_str(), nullptr, 10);
  }
  if (port < 1 || port > 65535 || host.empty() || !isLocal(host)) {
    return {};
  }
  std::string path = url.substr(authorityEnd);
  // A URL without a path gets "/", and one that goes straight to its query, "?a=1", becomes
  // "/?a=1".
  if (path.empty() || path[0] != '/') {
    path.insert(0, "/");
  }
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

std::string ParseFriendlyName(const std::string& xml) {
  bool inDevice = false;
  // Counts the elements open inside the root device. A direct child is at depth 1, while the
  // friendlyName of an embedded device lies at depth 3, below deviceList and device, and is passed
  // over.
  int depth = 0;
  std::size_t pos = 0;
  while ((pos = xml.find('<', pos)) != std::string::npos) {
    if (StartsWithAt(xml, pos, "<!--")) {
      pos = xml.find("-->", pos + 4);
      pos = pos == std::string::npos ? pos : pos + 3;
      if (pos == std::string::npos) {
        break;
      }
      continue;
    }
    if (StartsWithAt(xml, pos, "<![CDATA[")) {
      pos = xml.find("]]>", pos);
      if (pos == std::string::npos) {
        break;
      }
      continue;
    }
    if (StartsWithAt(xml, pos, "<?") || StartsWithAt(xml, pos, "<!")) {
      pos = xml.find('>', pos);
      if (pos == std::string::npos) {
        break;
      }
      continue;
    }
    const bool closing = StartsWithAt(xml, pos, "</");
    const std::size_t nameStart = pos + (closing ? 2 : 1);
    const std::size_t nameEnd = std::min(xml.find_first_of(" \t\r\n/>", nameStart), xml.size());
    const std::string name = LocalName(xml.substr(nameStart, nameEnd - nameStart));
    // The tag's end, stepping over quoted attribute values.
    std::size_t tagEnd = nameEnd;
    // A '>' inside a quoted attribute value does not end the tag, and only the same kind of quote
    // closes the value.
    char quote = 0;
    for (; tagEnd < xml.size(); ++tagEnd) {
      const char c = xml[tagEnd];
      if (quote != 0) {
        if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (tagEnd >= xml.size()) {
      break;
    }
    const bool selfClosing = !closing && xml[tagEnd - 1] == '/';
    pos = tagEnd + 1;
    if (!inDevice) {
      // The first <device> is the root device.
      inDevice = !closing && !selfClosing && name == "device";
      continue;
    }
    if (closing) {
      if (--depth < 0) {
        return {};  // the root device ended without a name
      }
      continue;
    }
    if (selfClosing) {
      continue;
    }
    // Self-closing tags were skipped above, so each increment here is matched by a closing tag.
    if (++depth == 1 && name == "friendlyName") {
      std::string raw;
      std::size_t text = pos;
      for (;;) {
        const std::size_t next = xml.find('<', text);
        if (next == std::string::npos) {
          return {};
        }
        // Plain text is decoded but CDATA is taken literally: "A &amp; <![CDATA[B &lt; C]]>" gives
        // "A & B &lt; C". Any other '<' ends the name.
        AppendDecoded(raw, xml, text, next);
        if (!StartsWithAt(xml, next, "<![CDATA[")) {
          break;
        }
        const std::size_t cdataEnd = xml.find("]]>", next + 9);
        if (cdataEnd == std::string::npos) {
          return {};
        }
        raw.append(xml, next + 9, cdataEnd - next - 9);
        text = cdataEnd + 3;
      }
      return CleanName(raw);
    }
  }
  return {};
}

UpnpDeviceListMaker::UpnpDeviceListMaker() : UpnpDeviceListMaker(Hooks{}) {}

// Filling each empty hook here lets MakeList call all three without checks; calling an empty
// std::function would throw.
UpnpDeviceListMaker::UpnpDeviceListMaker(Hooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.discover) {
    hooks_.discover = DiscoverBySsdp;
  }
  if (!hooks_.fetch) {
    hooks_.fetch = FetchByHttp;
  }
  if (!hooks_.isLocalAddress) {
    hooks_.isLocalAddress = IsLocalHostAddress;
  }
}

std::string UpnpDeviceListMaker::MakeList() {
  std::string list;
  std::vector<std::string> listed;
  for (const FoundDevice& device : hooks_.discover(DeviceDiscoveryWait())) {
    const std::string url = LocalDescriptionUrl(device.descriptionUrl, hooks_.isLocalAddress);
    // One server answers once per interface; list it once.
    if (url.empty() || std::find(listed.begin(), listed.end(), url) != listed.end()) {
      continue;
    }
    // Fetched where the relay will reach it: a server not on 127.0.0.1 could
    // not be used through the gateway anyway.
    std::string description;
    if (!hooks_.fetch(url, description)) {
      continue;
    }
    // Recorded only after a successful fetch, so a later answer with the same URL gets another try
    // if this one failed. A server without a name is still listed, with nothing after the tab.
    listed.push_back(url);
    list += url;
    list += '\t';
    list += ParseFriendlyName(description);
    list += '\n';
  }
  return list;
}

int UpnpDeviceListMaker::GetLocalDeviceList(char* buffer, int* length) {
  if (length == nullptr) {
    return 0;
  }
  if (buffer == nullptr) {
    measuredList = MakeList();
    haveMeasuredList = true;
    // The size reported includes the terminating zero and must fit an int, so a text of INT_MAX
    // bytes or more is refused.
    if (measuredList.size() >= static_cast<std::size_t>(INT_MAX)) {
      haveMeasuredList = false;
      return 0;
    }
    *length = static_cast<int>(measuredList.size() + 1);
    return 1;
  }
  // The measured text serves one fill, even one that fails because the buffer is too small. A
  // further fill without a new size call searches again and may get a text of another length.
  std::string text = haveMeasuredList ? std::move(measuredList) : MakeList();
  measuredList.clear();
  haveMeasuredList = false;
  if (*length < 0 || static_cast<std::size_t>(*length) < text.size() + 1) {
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

std::unique_ptr<DeviceListMaker> CreateSystemDeviceListMaker() {
  return std::make_unique<UpnpDeviceListMaker>();
}

}  // namespace obgw
