/*
 * Announces devices on the LAN over SSDP, answers searches for them and adapts their XML
 * descriptions. The description part walks a document with expat and notes the byte offsets of
 * chosen elements, so that a rewrite can splice in new text and leave the other bytes alone. The
 * message part builds and parses SSDP datagrams as plain string functions. SsdpAnnouncer joins
 * them to two sockets and a thread: update() stores the wanted devices under lock_ and wakes run()
 * through a pipe, while run() alone owns the announced list and the queue of timed messages. The
 * options are read by that thread without a lock, so they must be set before start().
 */
#include "tools/obgw_client/ssdp_announce.h"

#include <arpa/inet.h>
#include <expat.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <system_error>

#include "common/text.h"
#include "tools/obgw_client/media_catalog.h"

namespace obgw::client {
namespace {

constexpr std::size_t kMaxDescription = std::size_t{1} << 20;
constexpr std::size_t kMaxField = 4096;
constexpr std::size_t kMaxDepth = 64;
// The receive buffer in run() is one byte larger, so that a datagram over this size can be told
// from one that just fits.
constexpr std::size_t kMaxDatagram = 4096;
constexpr std::size_t kMaxLine = 1024;
// Counts the headers alone; ParseMSearch() allows one line more for the request line.
constexpr std::size_t kMaxHeaderLines = 32;
// A search that allows more seconds than this is answered within these, which bounds how long an
// answer sits in the queue.
constexpr int kMaxMx = 5;
// Answers waiting for their random delay; a flood of searches beyond this is dropped, not queued.
constexpr std::size_t kMaxPending = 1024;
constexpr char kSsdpHost[] = "239.255.255.250:1900";

// ---- descriptions ----

const char* LocalName(const XML_Char* name) {
  // The parser is created without namespace handling, so prefixes stay in the names. "dev:UDN" and
  // "UDN" both give "UDN", whatever the prefix is bound to.
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

using ElementPath = std::vector<std::string>;

bool EndsWith(const ElementPath& path, std::initializer_list<const char*> tail) {
  if (path.size() < tail.size()) {
    return false;
  }
  // The comparison starts where the tail would begin: for a path of 5 names and a tail of 3, at
  // index 2. The size check above keeps this subtraction from wrapping.
  std::size_t i = path.size() - tail.size();
  for (const char* name : tail) {
    if (path[i++] != name) {
      return false;
    }
  }
  return true;
}

// The exact depth keeps embedded devices out, as their fields lie further down, under a
// deviceList.
bool IsRootDeviceField(const ElementPath& path, const char* field) {
  return path.size() == 3 && path[0] == "root" && path[1] == "device" && path[2] == field;
}

// Matches root/device/deviceList/device/UDN and any deeper nesting of the same shape, but not the
// root device's own UDN.
bool IsEmbeddedUdn(const ElementPath& path) {
  return path.size() > 3 && path[0] == "root" && EndsWith(path, {"deviceList", "device", "UDN"});
}

// An element whose text a reader wants, with where that text lies in the document.
struct Field {
  ElementPath path;
  std::string text;
  // The content is the half-open byte range from contentBegin to contentEnd, without the tags.
  // Text holds the decoded characters, so its length can differ from the range when entity
  // references occur.
  std::size_t contentBegin = 0;
  std::size_t contentEnd = 0;
  // Set for the <UDN/> form only. <UDN></UDN> has a range of no bytes but still a place between
  // its tags where text can be inserted.
  bool empty = false;
  // Elements inside it: replacing its content would take them away too.
  bool nested = false;
};

// Handed to the expat handlers as user data, which is how they share the path and the field being
// collected.
struct WalkState {
  XML_Parser parser = nullptr;
  std::function<bool(const ElementPath&)> wanted;
  std::vector<Field> fields;
  ElementPath path;
  // Index into fields + 1 of the element being collected, 0 when none.
  std::size_t collecting = 0;
  // The depth of the collected element. Comparing it with the current path tells that element's
  // own text and end tag from those of elements inside it.
  std::size_t collectingDepth = 0;
  bool failed = false;
};

// Expat may still call some handlers after a stop, so the element and text handlers test failed
// before they touch the state.
void Fail(WalkState& state) {
  state.failed = true;
  XML_StopParser(state.parser, XML_FALSE);
}

void OnStart(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto& state = *static_cast<WalkState*>(data);
  if (state.failed) {
    return;
  }
  // Tested before the push, so path never holds more than kMaxDepth names, however deep the
  // document goes.
  if (state.path.size() >= kMaxDepth) {
    Fail(state);
    return;
  }
  state.path.emplace_back(LocalName(name));
  if (state.collecting != 0) {
    // Inside a collected element nothing else is collected, even if wanted would pick it. The
    // outer field is only marked, and the rewrite then refuses the document.
    state.fields[state.collecting - 1].nested = true;
  } else if (state.wanted(state.path)) {
    Field field;
    field.path = state.path;
    // The offset of the start tag plus its length gives the first byte of content: <UDN> at offset
    // 100 takes 5 bytes, so the content begins at 105.
    field.contentBegin = static_cast<std::size_t>(XML_GetCurrentByteIndex(state.parser)) +
                         static_cast<std::size_t>(XML_GetCurrentByteCount(state.parser));
    state.fields.push_back(std::move(field));
    state.collecting = state.fields.size();
    state.collectingDepth = state.path.size();
  }
}

void OnEnd(void* data, const XML_Char* /*name*/) {
  auto& state = *static_cast<WalkState*>(data);
  if (state.failed || state.path.empty()) {
    return;
  }
  // End tags of nested elements arrive at a greater depth and leave the collection open.
  if (state.collecting != 0 && state.collectingDepth == state.path.size()) {
    Field& field = state.fields[state.collecting - 1];
    const XML_Index at = XML_GetCurrentByteIndex(state.parser);
    // An empty-element tag (<UDN/>) has no end tag of its own (expat counts no bytes for it): no content.
    if (at < 0 || XML_GetCurrentByteCount(state.parser) == 0 ||
        static_cast<std::size_t>(at) < field.contentBegin) {
      field.empty = true;
      field.contentEnd = field.contentBegin;
    } else {
      field.contentEnd = static_cast<std::size_t>(at);
    }
    state.collecting = 0;
  }
  state.path.pop_back();
}

void OnText(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<WalkState*>(data);
  // The element's own text only: markup nested in a field (never in a real description) adds nothing to it.
  if (state.failed || state.collecting == 0 || state.collectingDepth != state.path.size()) {
    return;
  }
  std::string& out = state.fields[state.collecting - 1].text;
  // Expat may deliver one text in several pieces, so the limit is tested against the sum and the
  // pieces are appended.
  if (out.size() + static_cast<std::size_t>(length) > kMaxField) {
    Fail(state);
    return;
  }
  out.append(text, static_cast<std::size_t>(length));
}

// No device description needs a DTD; refusing entity declarations keeps entity expansion out.
void OnEntityDeclaration(void* data, const XML_Char* /*name*/, int /*parameterEntity*/,
                         const XML_Char* /*value*/, int /*valueLength*/, const XML_Char* /*base*/,
                         const XML_Char* /*systemId*/, const XML_Char* /*publicId*/,
                         const XML_Char* /*notation*/) {
  Fail(*static_cast<WalkState*>(data));
}

// The fields `wanted` picks, in document order; false when the document cannot be read. The byte offsets
// are the input's only for a byte-oriented encoding, so UTF-16 (any NUL byte) is refused.
bool WalkDescription(const std::string& document, const std::function<bool(const ElementPath&)>& wanted,
                     std::vector<Field>& fields) {
  // The size limit also keeps the length within the int that XML_Parse() takes.
  if (document.empty() || document.size() > kMaxDescription || document.find('\0') != std::string::npos) {
    return false;
  }
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                            &XML_ParserFree);
  if (parser == nullptr) {
    return false;
  }
  WalkState state;
  state.parser = parser.get();
  state.wanted = wanted;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDeclaration);
  const bool parsed =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
  // On failure the caller's vector is left as it was, so fields collected from half a document
  // never get out.
  if (!parsed || state.failed) {
    return false;
  }
  fields = std::move(state.fields);
  return true;
}

// An unreadable document, a missing field and a blank one all give an empty string; callers cannot
// tell them apart.
std::string FirstRootField(const std::string& description, const char* field) {
  std::vector<Field> fields;
  if (!WalkDescription(
          description, [field](const ElementPath& path) { return IsRootDeviceField(path, field); }, fields) ||
      fields.empty()) {
    return "";
  }
  // The first that says something, as the rewrite takes it.
  for (const Field& found : fields) {
    std::string text = obgw::trimmed(found.text);
    if (!text.empty()) {
      return text;
    }
  }
  return "";
}

// ---- messages ----

// A header value from a description or a caller: no byte may end the line or the head early.
std::string HeaderValue(const std::string& text) {
  // Control bytes are dropped, not replaced: "a\r\nb" becomes "ab", and a tab goes too. The cast
  // keeps bytes from 0x80 up, and so UTF-8 text, from counting as negative where char is signed.
  std::string out;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      out += c;
    }
  }
  return out;
}

// "urn:domain:device:Name:2" as ("urn:domain:device:Name:", 2); version -1 when the last part is no number.
std::pair<std::string, int> SplitVersion(const std::string& type) {
  const std::size_t colon = type.rfind(':');
  // The distance includes the colon, so at most five digits pass and version cannot exceed 99999,
  // well inside an int. A type that ends in a colon has no version either.
  if (colon == std::string::npos || colon + 1 >= type.size() || type.size() - colon > 6) {
    return {type, -1};
  }
  int version = 0;
  for (std::size_t i = colon + 1; i < type.size(); ++i) {
    if (type[i] < '0' || type[i] > '9') {
      return {type, -1};
    }
    version = version * 10 + (type[i] - '0');
  }
  return {type.substr(0, colon + 1), version};
}

// A search for a type is answered by a device of that type at the same or a later version, with the
// version asked for, as UPnP asks of backward-compatible types.
bool TypeAnswers(const std::string& ours, const std::string& asked) {
  if (ours.empty() || asked.empty()) {
    return false;
  }
  if (ours == asked) {
    return true;
  }
  const auto [oursBase, oursVersion] = SplitVersion(ours);
  const auto [askedBase, askedVersion] = SplitVersion(asked);
  // With ours at version 2, a search for version 1 or 2 of the same base is answered, and one for
  // 3 is not. Types without a number get -1 and match only by the equality above.
  return oursVersion >= 0 && askedVersion >= 1 && oursBase == askedBase && askedVersion <= oursVersion;
}

// The names come from fixed tables because HTTP dates are in English, while strftime() would
// follow the locale.
std::string HttpDate(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) {
    return "";
  }
  char out[64];
  const int written = std::snprintf(out, sizeof(out), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                    kDays[parts.tm_wday % 7], parts.tm_mday, kMonths[parts.tm_mon % 12],
                                    parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return written > 0 ? std::string(out) : std::string();
}

}  // namespace

// The same salt and UDN always give the same result, so a device keeps its identity from run to
// run. Surrounding white space in the UDN does not change it.
std::string AnnouncedUdn(const std::string& originalUdn, const std::string& salt) {
  const std::string name = salt + obgw::trimmed(originalUdn);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  // The upper bits are overwritten and the rest of the hash kept: 0xab in byte 6 becomes 0x5b, and
  // 0xff in byte 8 becomes 0xbf.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "uuid:";
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits. The
    // last 4 of the 20 digest bytes are not used.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out += '-';
    }
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Collects the edits first and applies them in one pass, because each offset refers to the
// original text. An empty result means that the description cannot be announced.
std::string RewriteDescriptionForAnnounce(const std::string& xml, const std::string& udn,
                                          const std::string& nameSuffix) {
  std::vector<Field> fields;
  const bool read = WalkDescription(
      xml,
      [](const ElementPath& path) {
        return IsRootDeviceField(path, "UDN") || IsRootDeviceField(path, "friendlyName") ||
               IsEmbeddedUdn(path);
      },
      fields);
  if (!read) {
    return "";
  }
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  std::vector<Edit> edits;
  bool rootUdn = false;
  bool rootName = false;
  for (const Field& field : fields) {
    if (field.nested) {
      return "";
    }
    if (IsRootDeviceField(field.path, "UDN")) {
      // The first root UDN with text is replaced, the same one that UdnOf() returns. Blank or
      // repeated ones are left alone.
      if (rootUdn || obgw::trimmed(field.text).empty()) {
        continue;
      }
      rootUdn = true;
      edits.push_back({field.contentBegin, field.contentEnd, XmlEscape(udn)});
    } else if (IsRootDeviceField(field.path, "friendlyName")) {
      // An empty-element tag has no inside to append to, so the search goes on to a later
      // friendlyName. The first usable one gets the suffix.
      if (rootName || field.empty) {
        continue;
      }
      rootName = true;
      // Appended after the original bytes, which stay as they were (entity references and all).
      edits.push_back({field.contentEnd, field.contentEnd, XmlEscape(nameSuffix)});
    } else if (!obgw::trimmed(field.text).empty()) {
      // Embedded devices get identifiers salted with the new root UDN, so they are stable for one
      // udn and differ between two.
      edits.push_back({field.contentBegin, field.contentEnd, XmlEscape(AnnouncedUdn(field.text, udn))});
    }
  }
  // Without a replaced root UDN the description would not carry the identity that is announced for
  // it.
  if (!rootUdn) {
    return "";
  }
  std::string out;
  out.reserve(xml.size() + 64);
  std::size_t at = 0;
  for (const Edit& edit : edits) {
    // Splicing needs edits in ascending order that do not overlap. The fields come in document
    // order, so this holds; if it did not, the document is refused rather than garbled.
    if (edit.begin < at || edit.end < edit.begin || edit.end > xml.size()) {
      return "";
    }
    // For content from 105 to 110, the bytes before 105 are copied, the new text follows, and
    // copying goes on at 110.
    out.append(xml, at, edit.begin - at);
    out += edit.text;
    at = edit.end;
  }
  out.append(xml, at, std::string::npos);
  return out;
}

// Only the end of the path is matched, so services of embedded devices are listed along with those
// of the root. A type that occurs twice is kept once, at its first place; an unreadable document
// gives an empty list.
std::vector<std::string> ServiceTypesOf(const std::string& description) {
  std::vector<Field> fields;
  std::vector<std::string> types;
  if (!WalkDescription(
          description,
          [](const ElementPath& path) {
            return !path.empty() && path[0] == "root" &&
                   EndsWith(path, {"serviceList", "service", "serviceType"});
          },
          fields)) {
    return types;
  }
  for (const Field& field : fields) {
    std::string type = obgw::trimmed(field.text);
    if (!type.empty() && std::find(types.begin(), types.end(), type) == types.end()) {
      types.push_back(std::move(type));
    }
  }
  return types;
}

std::string DeviceTypeOf(const std::string& description) { return FirstRootField(description, "deviceType"); }

std::string UdnOf(const std::string& description) { return FirstRootField(description, "UDN"); }

std::string SsdpServerHeader() {
  utsname name{};
  // A failed uname() still leaves a complete header, with "unknown" as the release.
  std::string release = uname(&name) == 0 ? HeaderValue(name.release) : std::string("unknown");
  return "Linux/" + release + " UPnP/1.0 obgw-client/0.1";
}

// Returns pairs of notification type and unique name. A device with a device type and two distinct
// service types gives five: root device, UDN, device type and one per service. Without a UDN there
// are none, since every unique name starts with it.
std::vector<std::pair<std::string, std::string>> AnnouncementTargets(const AnnouncedDevice& device) {
  std::vector<std::pair<std::string, std::string>> targets;
  if (device.udn.empty()) {
    return targets;
  }
  targets.emplace_back("upnp:rootdevice", device.udn + "::upnp:rootdevice");
  targets.emplace_back(device.udn, device.udn);
  if (!device.deviceType.empty()) {
    targets.emplace_back(device.deviceType, device.udn + "::" + device.deviceType);
  }
  std::vector<std::string> seen;
  for (const std::string& type : device.serviceTypes) {
    if (type.empty() || std::find(seen.begin(), seen.end(), type) != seen.end()) {
      continue;
    }
    seen.push_back(type);
    targets.emplace_back(type, device.udn + "::" + type);
  }
  return targets;
}

std::string SsdpAliveMessage(const std::string& nt, const std::string& usn, const std::string& location,
                             const std::string& server, int maxAgeSeconds) {
  return std::string("NOTIFY * HTTP/1.1\r\nHOST: ") + kSsdpHost +
         "\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAgeSeconds) +
         "\r\nLOCATION: " + HeaderValue(location) + "\r\nNT: " + HeaderValue(nt) +
         "\r\nNTS: ssdp:alive\r\nSERVER: " + HeaderValue(server) + "\r\nUSN: " + HeaderValue(usn) +
         "\r\n\r\n";
}

// Must be given the same nt and usn as the alive message it withdraws, which is why run() takes
// both from AnnouncementTargets().
std::string SsdpByebyeMessage(const std::string& nt, const std::string& usn) {
  return std::string("NOTIFY * HTTP/1.1\r\nHOST: ") + kSsdpHost + "\r\nNT: " + HeaderValue(nt) +
         "\r\nNTS: ssdp:byebye\r\nUSN: " + HeaderValue(usn) + "\r\n\r\n";
}

// Fills search only when the whole request is acceptable; on false it is left unchanged.
bool ParseMSearch(const std::string& datagram, SsdpSearch& search) {
  if (datagram.size() > kMaxDatagram) {
    return false;
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < datagram.size()) {
    // A bare line feed ends a line as well as CR LF, and a last line without an ending is still
    // read.
    std::size_t end = datagram.find('\n', at);
    if (end == std::string::npos) {
      end = datagram.size();
    }
    std::string line = datagram.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    at = end + 1;
    if (line.size() > kMaxLine) {
      return false;
    }
    // The first blank line after the request line ends the head, and anything behind it is
    // ignored. A blank line at the very start is stored instead and fails the request-line test.
    if (line.empty() && !lines.empty()) {
      break;
    }
    lines.push_back(std::move(line));
    if (lines.size() > kMaxHeaderLines + 1) {
      return false;
    }
  }
  if (lines.empty() || lines[0] != "M-SEARCH * HTTP/1.1") {
    return false;
  }
  std::string man;
  std::string st;
  std::string mx;
  bool haveMan = false;
  bool haveSt = false;
  bool haveMx = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // A header line without a colon or without a name spoils the whole request, even if the needed
    // headers are present.
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string::npos || colon == 0) {
      return false;
    }
    const std::string name = obgw::lowerAscii(obgw::trimmed(lines[i].substr(0, colon)));
    const std::string value = obgw::trimmed(lines[i].substr(colon + 1));
    // The first of a repeated header counts, as for a request's Host.
    if (name == "man" && !haveMan) {
      man = value;
      haveMan = true;
    } else if (name == "st" && !haveSt) {
      st = value;
      haveSt = true;
    } else if (name == "mx" && !haveMx) {
      mx = value;
      haveMx = true;
    }
  }
  // The quotes are part of the MAN value, so the bare words do not pass.
  if (man != "\"ssdp:discover\"" || st.empty()) {
    return false;
  }
  // The value is echoed in the ST and USN headers of the answer, so spaces and control bytes are
  // refused here.
  for (const char c : st) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) {
      return false;
    }
  }
  int mxValue = -1;
  // At most nine digits keep std::stoi() in range. "0" gives 0 and "120" is cut to 5, while a
  // missing, signed or otherwise malformed value stays -1, which run() tells apart from zero.
  if (!mx.empty() && mx.size() <= 9 &&
      std::all_of(mx.begin(), mx.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    mxValue = std::min(std::stoi(mx), kMaxMx);
  }
  search.st = st;
  search.mx = mxValue;
  return true;
}

// Only "ssdp:all" can give several matches; any other search gives one at most.
std::vector<std::pair<std::string, std::string>> SearchMatches(const AnnouncedDevice& device,
                                                               const std::string& st) {
  std::vector<std::pair<std::string, std::string>> matches;
  if (device.udn.empty()) {
    return matches;
  }
  if (st == "ssdp:all") {
    return AnnouncementTargets(device);
  }
  if (st == "upnp:rootdevice") {
    matches.emplace_back(st, device.udn + "::upnp:rootdevice");
  } else if (st == device.udn) {
    matches.emplace_back(st, device.udn);
  } else if (TypeAnswers(device.deviceType, st)) {
    // Answers with the version that was asked for and not the device's own: a version 2 device
    // names version 1 to a search for 1.
    matches.emplace_back(st, device.udn + "::" + st);
  } else {
    for (const std::string& type : device.serviceTypes) {
      if (TypeAnswers(type, st)) {
        matches.emplace_back(st, device.udn + "::" + st);
        // One answer is enough even if two listed versions of a service both satisfy the search.
        break;
      }
    }
  }
  return matches;
}

std::string SsdpSearchAnswer(const std::string& st, const std::string& usn, const std::string& location,
                             const std::string& server, int maxAgeSeconds, const std::string& date) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAgeSeconds) +
         "\r\nDATE: " + HeaderValue(date) + "\r\nEXT:\r\nLOCATION: " + HeaderValue(location) +
         "\r\nSERVER: " + HeaderValue(server) + "\r\nST: " + HeaderValue(st) +
         "\r\nUSN: " + HeaderValue(usn) + "\r\nCONTENT-LENGTH: 0\r\n\r\n";
}

// ---- the announcer ----

SsdpAnnouncer::SsdpAnnouncer() = default;

SsdpAnnouncer::~SsdpAnnouncer() { stop(); }

// Takes no lock, and run() reads the options without one, so call it only while the thread is not
// running.
void SsdpAnnouncer::configure(const SsdpAnnouncerOptions& options) { options_ = options; }

// Call after configure(), which replaces all the options and with them this check. The function
// runs on the announcer's thread.
void SsdpAnnouncer::setAllowCheck(std::function<bool(const sockaddr_storage&)> allow) {
  options_.allow = std::move(allow);
}

namespace {

// Resetting to -1 makes a second close do nothing, so cleanup can run at whatever point start()
// had reached.
void CloseFd(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// Finds the interface, opens one socket to receive and one to send, and starts the thread last. A
// failure on the way closes what was opened, so start() can be called again.
bool SsdpAnnouncer::start(const std::string& interfaceAddress, std::string& error) {
  if (thread_.joinable()) {
    error = "already started";
    return false;
  }
  in_addr address{};
  if (inet_pton(AF_INET, interfaceAddress.c_str(), &address) != 1) {
    error = "not an IPv4 address: " + interfaceAddress;
    return false;
  }
  in_addr group{};
  if (inet_pton(AF_INET, options_.notifyAddress.c_str(), &group) != 1) {
    error = "not an IPv4 address: " + options_.notifyAddress;
    return false;
  }
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    error = Errno("cannot list the interfaces");
    return false;
  }
  interfaceIndex_ = 0;
  // The address is turned into an interface index, which later selects the multicast interface and
  // filters the datagrams received. The netmask feeds the default rule on who may search.
  for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (in->sin_addr.s_addr != address.s_addr) {
      continue;
    }
    interfaceIndex_ = if_nametoindex(entry->ifa_name);
    // Without a netmask every bit counts, and the default rule then admits only this host's own
    // address.
    interfaceMask_ = entry->ifa_netmask != nullptr
                         ? reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr
                         : 0xffffffffU;
    break;
  }
  freeifaddrs(interfaces);
  // Zero is never a valid index, so this covers both an address that was not found and a failed
  // if_nametoindex().
  if (interfaceIndex_ == 0) {
    error = "no interface has the address " + interfaceAddress;
    return false;
  }
  interfaceAddr_ = address.s_addr;
  interfaceAddress_ = interfaceAddress;

  // The message is built before this runs, so the closes cannot overwrite the errno it reports.
  // The pipe is closed under the lock because update() may write to it from another thread.
  auto failWith = [&](const std::string& why) {
    error = why;
    CloseFd(receiveFd_);
    CloseFd(sendFd_);
    std::lock_guard<std::mutex> guard(lock_);
    CloseFd(wakeFd_[0]);
    CloseFd(wakeFd_[1]);
    return false;
  };
  const int on = 1;
  const int off = 0;
  // Non-blocking, since run() reads until recvmsg() reports that nothing is left.
  receiveFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (receiveFd_ < 0) {
    return failWith(Errno("cannot open a UDP socket"));
  }
  // Other SSDP speakers on this host listen on the same port.
  if (setsockopt(receiveFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      setsockopt(receiveFd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      // Only the groups this socket joined, not every group some other socket of the host joined.
      setsockopt(receiveFd_, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof(off)) != 0) {
    return failWith(Errno("cannot set up the SSDP socket"));
  }
  // Bound to the wildcard: a socket bound to the interface's address would never see the group's datagrams.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(options_.port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(receiveFd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    return failWith(Errno(("cannot bind UDP port " + std::to_string(options_.port)).c_str()));
  }
  // A unicast notifyAddress is allowed too and needs no membership. The macro expects host byte
  // order, hence the ntohl().
  const bool multicast = IN_MULTICAST(ntohl(group.s_addr));
  ip_mreqn membership{};
  membership.imr_multiaddr = group;
  membership.imr_address = address;
  membership.imr_ifindex = static_cast<int>(interfaceIndex_);
  if (multicast &&
      setsockopt(receiveFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
    return failWith(Errno(("cannot join " + options_.notifyAddress + " on " + interfaceAddress).c_str()));
  }

  sendFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sendFd_ < 0) {
    return failWith(Errno("cannot open a UDP socket"));
  }
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr = address;
  // UPnP asks for a TTL of 2 (hardly further than the LAN).
  const int ttl = 2;
  // No port is set, so the kernel picks one. Binding to the interface's address makes it the
  // source of each announcement and answer, and IP_MULTICAST_IF sends the group's datagrams out of
  // the same interface.
  if (bind(sendFd_, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0 ||
      setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_IF, &membership, sizeof(membership)) != 0 ||
      setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0) {
    return failWith(Errno(("cannot send from " + interfaceAddress).c_str()));
  }
  int wakeFd[2] = {-1, -1};
  // Both ends are non-blocking: wakeLocked() writes while holding lock_ and must not stall on a
  // full pipe, and run() reads until the pipe is empty.
  if (pipe2(wakeFd, O_CLOEXEC | O_NONBLOCK) != 0) {
    return failWith(Errno("cannot make a pipe"));
  }
  {
    // update() may be waking the thread from elsewhere meanwhile.
    std::lock_guard<std::mutex> guard(lock_);
    wakeFd_[0] = wakeFd[0];
    wakeFd_[1] = wakeFd[1];
    stopping_ = false;
    // Makes the first round of run() take over wanted_, so devices given before start(), or left
    // from an earlier run, are announced without another update().
    changed_ = true;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& failure) {
    return failWith(std::string("cannot start a thread: ") + failure.what());
  }
  return true;
}

// Replaces the whole list: run() says goodbye for devices missing from it. Before start() the list
// is only stored, since there is no pipe to wake.
void SsdpAnnouncer::update(const std::vector<AnnouncedDevice>& devices) {
  std::lock_guard<std::mutex> guard(lock_);
  wanted_ = devices;
  changed_ = true;
  wakeLocked();
}

// Call with lock_ held, as stop() and start() change the descriptor under it. The byte itself
// means nothing; changed_ and stopping_ tell run() what to do.
void SsdpAnnouncer::wakeLocked() {
  if (wakeFd_[1] >= 0) {
    const char byte = 1;
    // A full pipe already wakes the thread.
    if (write(wakeFd_[1], &byte, 1) < 0) {
      return;
    }
  }
}

void SsdpAnnouncer::stop() {
  if (!thread_.joinable()) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    wakeLocked();
  }
  // The sockets are closed only after the join, because the thread still sends its goodbyes
  // through them.
  thread_.join();
  CloseFd(receiveFd_);
  CloseFd(sendFd_);
  std::lock_guard<std::mutex> guard(lock_);
  CloseFd(wakeFd_[0]);
  CloseFd(wakeFd_[1]);
}

SsdpAnnouncer::Counts SsdpAnnouncer::counts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return counts_;
}

void SsdpAnnouncer::run() {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  // Copies of an alive burst, as UDP may lose any one of them.
  constexpr int kAliveCopies = 3;
  constexpr milliseconds kCopyGap{150};
  // Never sleep longer, so that a lost wake-up costs a second at most.
  constexpr milliseconds kMaxWait{1000};

  std::mt19937_64 random{std::random_device{}()};
  const std::string server = SsdpServerHeader();
  // At least 2 seconds, which leaves half at 1000 ms and keeps the random range below from
  // collapsing.
  const int maxAge = std::max(options_.maxAgeSeconds, 2);
  const milliseconds half{static_cast<long long>(maxAge) * 500};

  sockaddr_in groupAddress{};
  groupAddress.sin_family = AF_INET;
  groupAddress.sin_port = htons(options_.notifyPort);
  inet_pton(AF_INET, options_.notifyAddress.c_str(), &groupAddress.sin_addr);

  // The notify flag only chooses which counter a successful send raises.
  struct Pending {
    std::string message;
    sockaddr_in to;
    bool notify;
  };
  // Ordered by the time a message is due. Messages due at the same time keep the order in which
  // they were queued.
  std::multimap<Clock::time_point, Pending> pending;
  struct Announced {
    AnnouncedDevice device;
    Clock::time_point next;
  };
  std::vector<Announced> announced;

  auto randomMs = [&](long long low, long long high) {
    return milliseconds(std::uniform_int_distribution<long long>(low, std::max(low, high))(random));
  };
  // Repeated a random quarter to half of max-age after the last: no half of it passes without one, and
  // several announcers on one LAN do not keep sending at the same moment.
  auto nextAnnouncement = [&](Clock::time_point from) {
    // With a max-age of 1800 seconds half is 900000 ms, so the next burst comes 450000 to 899999
    // ms later, or from 7.5 to just under 15 minutes.
    return from + randomMs(half.count() / 2, half.count() - 1);
  };
  auto queueAlive = [&](const AnnouncedDevice& device, Clock::time_point at, int copies) {
    for (int copy = 0; copy < copies; ++copy) {
      for (const auto& [nt, usn] : AnnouncementTargets(device)) {
        // Each copy repeats the whole set of targets: three copies go out at 0, 150 and 300 ms
        // after the start time.
        pending.emplace(
            at + copy * kCopyGap,
            Pending{SsdpAliveMessage(nt, usn, device.location, server, maxAge), groupAddress, true});
      }
    }
  };
  auto byebyes = [&](const AnnouncedDevice& device) {
    std::vector<std::string> out;
    for (const auto& [nt, usn] : AnnouncementTargets(device)) {
      out.push_back(SsdpByebyeMessage(nt, usn));
    }
    return out;
  };
  auto sendNow = [&](const std::string& message, const sockaddr_in& to, bool notify) {
    const ssize_t sent = sendto(sendFd_, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // Only a datagram sent whole is counted. A failed send is not queued again; later copies and
    // the periodic repeats make up for it.
    if (sent == static_cast<ssize_t>(message.size())) {
      std::lock_guard<std::mutex> guard(lock_);
      ++(notify ? counts_.notifies : counts_.answers);
    }
  };
  auto ignored = [&] {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_.searchesIgnored;
  };

  auto handleDatagram = [&](const char* data, std::size_t size, int flags, const sockaddr_in& from,
                            const in_pktinfo* info) {
    // Datagrams of other interfaces (the port is shared with whatever else listens on the host) are not ours.
    if (info == nullptr || info->ipi_ifindex != static_cast<int>(interfaceIndex_)) {
      return;
    }
    // NOTIFYs (ours come back too) and other devices' answers share the group: only searches count.
    const bool truncated = (flags & MSG_TRUNC) != 0;
    // A truncated datagram passes this test whatever it holds, and is counted as ignored further
    // down.
    if (!truncated && (size < 9 || std::memcmp(data, "M-SEARCH ", 9) != 0)) {
      return;
    }
    sockaddr_storage peer{};
    std::memcpy(&peer, &from, sizeof(from));
    // Without a check of its own, the announcer serves the interface's subnet only. Both addresses
    // and the mask are in network byte order, so they can be combined directly.
    const bool allowed = options_.allow
                             ? options_.allow(peer)
                             : (from.sin_addr.s_addr & interfaceMask_) == (interfaceAddr_ & interfaceMask_);
    SsdpSearch search;
    if (truncated || from.sin_port == 0 || !allowed || !ParseMSearch(std::string(data, size), search)) {
      ignored();
      return;
    }
    // A multicast search must say how long answers may be spread over; a unicast one is answered at once.
    const bool toGroup = IN_MULTICAST(ntohl(info->ipi_addr.s_addr));
    if (toGroup && search.mx < 0) {
      ignored();
      return;
    }
    const int mx = toGroup ? search.mx : 0;
    const Clock::time_point now = Clock::now();
    for (const Announced& entry : announced) {
      for (const auto& [st, usn] : SearchMatches(entry.device, search.st)) {
        // When the queue is full the remaining matches are dropped and the search counts as
        // ignored once; answers already queued for it are still sent.
        if (pending.size() >= kMaxPending) {
          ignored();
          return;
        }
        const std::string answer =
            SsdpSearchAnswer(st, usn, entry.device.location, server, maxAge, HttpDate(std::time(nullptr)));
        // Each answer draws its own delay: an MX of 3 spreads them over 0 to 3000 ms, and a
        // unicast search, with mx at 0, makes them due at once.
        pending.emplace(now + randomMs(0, static_cast<long long>(mx) * 1000), Pending{answer, from, false});
      }
    }
  };

  for (;;) {
    std::vector<AnnouncedDevice> wanted;
    bool changed = false;
    bool stopping = false;
    {
      // The list is copied so that the work below runs without the lock, which sendNow() and
      // ignored() take themselves and which cannot be taken twice.
      std::lock_guard<std::mutex> guard(lock_);
      stopping = stopping_;
      if (changed_) {
        changed = true;
        changed_ = false;
        wanted = wanted_;
      }
    }
    if (stopping) {
      break;
    }
    Clock::time_point now = Clock::now();
    if (changed) {
      // A difference in any of these four fields, such as a new location, counts as one device
      // leaving and another arriving.
      auto same = [](const AnnouncedDevice& a, const AnnouncedDevice& b) {
        return a.udn == b.udn && a.location == b.location && a.deviceType == b.deviceType &&
               a.serviceTypes == b.serviceTypes;
      };
      std::vector<Announced> kept;
      for (const Announced& entry : announced) {
        const bool stays = std::any_of(wanted.begin(), wanted.end(), [&](const AnnouncedDevice& device) {
          return same(device, entry.device);
        });
        if (stays) {
          kept.push_back(entry);
          continue;
        }
        for (const std::string& message : byebyes(entry.device)) {
          // Goodbyes are queued ahead of the new announcements with the same due time, and so are
          // sent first: a device whose location changed takes leave before it comes back.
          pending.emplace(now, Pending{message, groupAddress, true});
        }
      }
      for (const AnnouncedDevice& device : wanted) {
        // The search covers devices added in this same loop, so an entry listed twice is announced
        // once.
        const bool known = std::any_of(kept.begin(), kept.end(),
                                       [&](const Announced& entry) { return same(device, entry.device); });
        if (known || device.udn.empty()) {
          continue;
        }
        queueAlive(device, now, kAliveCopies);
        kept.push_back({device, nextAnnouncement(now)});
      }
      announced = std::move(kept);
    }
    for (Announced& entry : announced) {
      if (entry.next <= now) {
        // A periodic repeat uses two copies where a new device gets three.
        queueAlive(entry.device, now, 2);
        entry.next = nextAnnouncement(now);
      }
    }
    // Everything already due is sent before the wait is worked out, so what is left in the queue
    // lies in the future.
    while (!pending.empty() && pending.begin()->first <= now) {
      sendNow(pending.begin()->second.message, pending.begin()->second.to, pending.begin()->second.notify);
      pending.erase(pending.begin());
    }

    Clock::time_point until = now + kMaxWait;
    if (!pending.empty()) {
      until = std::min(until, pending.begin()->first);
    }
    for (const Announced& entry : announced) {
      until = std::min(until, entry.next);
    }
    const auto wait = std::chrono::duration_cast<milliseconds>(until - now).count();
    pollfd fds[2] = {{receiveFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    // The cast cuts off part of a millisecond, so one is added back: 149.6 ms becomes 149 and then
    // 150. Otherwise poll() could return just before a message is due and the loop would spin.
    const int ready = poll(fds, 2, static_cast<int>(std::max<long long>(wait, 0) + (wait > 0 ? 1 : 0)));
    // A timeout and an interrupted poll() are treated alike: the next round sends whatever is due.
    if (ready <= 0) {
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      char drain[64];
      // Drains every waiting byte, as one round takes in any number of updates.
      while (read(wakeFd_[0], drain, sizeof(drain)) > 0) {
      }
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    // A bounded batch per round, so that a flood of datagrams cannot hold up the announcements.
    for (int i = 0; i < 64; ++i) {
      char buffer[kMaxDatagram + 1];
      char control[CMSG_SPACE(sizeof(in_pktinfo))];
      sockaddr_in from{};
      iovec vector{buffer, sizeof(buffer)};
      msghdr header{};
      header.msg_name = &from;
      header.msg_namelen = sizeof(from);
      header.msg_iov = &vector;
      header.msg_iovlen = 1;
      header.msg_control = control;
      header.msg_controllen = sizeof(control);
      const ssize_t got = recvmsg(receiveFd_, &header, MSG_DONTWAIT);
      // Normally means that the queue is empty; another error also ends the batch, and the next
      // round polls again.
      if (got < 0) {
        break;
      }
      const in_pktinfo* info = nullptr;
      // The packet info is there because start() turned on IP_PKTINFO. The pointer leads into
      // control and holds for this pass of the loop only.
      for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr; part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level == IPPROTO_IP && part->cmsg_type == IP_PKTINFO) {
          info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(part));
        }
      }
      const std::size_t size = std::min(static_cast<std::size_t>(got), kMaxDatagram + 1);
      // A datagram of 4097 bytes just fills the buffer and the kernel does not flag it, so the
      // flag is added here for anything above kMaxDatagram.
      handleDatagram(buffer, size, header.msg_flags | (size > kMaxDatagram ? MSG_TRUNC : 0), from, info);
    }
  }

  // Goodbye twice, a little apart, for a datagram lost on the way; then the sockets close in stop().
  for (int copy = 0; copy < 2; ++copy) {
    if (copy > 0) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    // Sent directly and not through the queue, whose remaining messages are dropped with the end
    // of the thread.
    for (const Announced& entry : announced) {
      for (const std::string& message : byebyes(entry.device)) {
        sendNow(message, groupAddress, true);
      }
    }
  }
}

}  // namespace obgw::client
