/*
 * Turns what UPnP media servers say into plain structures, builds the SOAP requests put to them,
 * and writes the outcome as JSON or an M3U playlist; text goes in and text or values come out,
 * with no network traffic here. XML is read through WalkXml, which drives Expat and calls an
 * XmlReader's start and end with the path of local names, collecting only the text that start
 * asked for. A Browse answer takes two walks: ParseBrowseResponse lifts the Result out of the
 * envelope, then DidlReader walks that text as a document of its own and fills the BrowseResult.
 * Its order list keeps folders and items in the server's sequence, and BrowsePageJson follows it.
 */
#include "tools/obgw_client/media_catalog.h"

#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "common/text.h"
#include "tools/obgw_client/gateway_client.h"

namespace obgw::client {
namespace {

// A device description is a few kilobytes, a Browse answer of a few hundred items a few hundred kilobytes.
constexpr std::size_t kMaxDescription = std::size_t{1} << 20;
// Also the cap on the Result's own text. WalkXml casts a document's size to int for Expat, so no
// limit passed to it may exceed what an int holds.
constexpr std::size_t kMaxSoap = std::size_t{16} << 20;
// Any one name, URL or number; the Result alone may be as long as its envelope.
constexpr std::size_t kMaxField = std::size_t{64} << 10;
// Real documents nest under ten levels; the cap keeps the element path short whatever comes.
constexpr std::size_t kMaxDepth = 64;

// Ends at the colon before the version number, so comparing this prefix accepts every version of
// the service.
constexpr char kContentDirectoryType[] = "urn:schemas-upnp-org:service:ContentDirectory:";

// The four characters XML counts as white space. Unlike std::isspace this ignores the locale and
// is defined for negative chars, which UTF-8 bytes can be.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Text that is all white space comes back empty, because begin stops at end and the second loop
// then has nothing to do.
std::string Trim(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) {
    ++begin;
  }
  while (end > begin && IsSpace(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// Bytes that cannot stand in a request line or a playlist line as %XX.
std::string EncodeUnsafe(const std::string& text) {
  // '%' itself is not encoded, so a URL that already carries escapes keeps them: "a%20b c" becomes
  // "a%20b%20c". UTF-8 goes byte by byte, so the two bytes C3 A9 become "%C3%A9".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Through unsigned char, since a negative char would pass as below 0x20 and index kHex out of
    // range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// Element names with their namespace prefix dropped: servers disagree on prefixes, never on local names.
const char* LocalName(const XML_Char* name) {
  // WalkXml creates its parser without namespace processing, so Expat reports names as written,
  // prefix included: "dc:title" gives "title".
  const char* colon = std::strrchr(name, ':');
  return colon != nullptr ? colon + 1 : name;
}

// Expat passes names and values alternately, ended by a null. A missing attribute gives "" and not
// null, so callers can build a std::string from the answer at once. The pointer is Expat's and
// lasts only for the callback, so anything kept must be copied.
const char* Attribute(const XML_Char** attributes, const char* name) {
  for (std::size_t i = 0; attributes[i] != nullptr && attributes[i + 1] != nullptr; i += 2) {
    if (std::strcmp(LocalName(attributes[i]), name) == 0) {
      return attributes[i + 1];
    }
  }
  return "";
}

using ElementPath = std::vector<std::string>;

// What a walk through a document tells its reader. start is told the local names from the root to the element
// and answers how much of the element's own text it wants (0: none); end hands that text over.
struct XmlReader {
  std::function<std::size_t(const ElementPath& path, const XML_Char** attributes)> start;
  std::function<void(const ElementPath& path, const std::string& text)> end;
};

// Passed to every Expat callback as user data. One text buffer serves the whole walk: a child that
// asks for text takes it over from its parent, whose end then gets an empty string.
struct WalkState {
  // Borrowed for Fail; WalkXml owns the parser and frees it.
  XML_Parser parser = nullptr;
  const XmlReader* reader = nullptr;
  ElementPath path;
  // Depth of the element whose text is being collected, 0 when none.
  std::size_t textDepth = 0;
  std::size_t textCap = 0;
  std::string text;
  // Empty while the walk goes well. The callbacks test it first, because Expat may still call them
  // after a stop.
  std::string failure;
};

// Keeps the first reason only, as that is the one that stopped the walk. XML_FALSE makes the stop
// final rather than a pause, and XML_Parse then returns an error, which WalkXml replaces with this
// text.
void Fail(WalkState& state, const char* why) {
  if (state.failure.empty()) {
    state.failure = why;
  }
  XML_StopParser(state.parser, XML_FALSE);
}

void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& state = *static_cast<WalkState*>(data);
  if (!state.failure.empty()) {
    return;
  }
  // Checked before the name is added, so the path never grows beyond kMaxDepth entries.
  if (state.path.size() >= kMaxDepth) {
    Fail(state, "elements nested too deeply");
    return;
  }
  state.path.emplace_back(LocalName(name));
  // The path already ends with this element here, so a reader finds its name in path.back() and
  // its depth in path.size().
  const std::size_t cap = state.reader->start(state.path, attributes);
  // A cap of 0 leaves textDepth alone, so a parent that is collecting goes on after the child
  // closes; OnText leaves out the child's text meanwhile because the depths differ.
  if (cap > 0) {
    state.textDepth = state.path.size();
    state.textCap = cap;
    state.text.clear();
  }
}

void OnEnd(void* data, const XML_Char* /*name*/) {
  auto& state = *static_cast<WalkState*>(data);
  // Expat may still report the end of the element that made the walk stop.
  if (!state.failure.empty() || state.path.empty()) {
    return;
  }
  static const std::string kNone;
  // The path is never empty here, so a textDepth of 0 cannot match. An element that asked for no
  // text still gets its end call, with an empty string.
  if (state.textDepth == state.path.size()) {
    state.textDepth = 0;
    state.reader->end(state.path, state.text);
  } else {
    state.reader->end(state.path, kNone);
  }
  // Only after the reader's end, which still needs the closing element as the last entry of the
  // path.
  state.path.pop_back();
}

// Expat may deliver one run of text in several pieces, split at entities and line ends for
// instance, so pieces are appended until OnEnd hands them over.
void OnText(void* data, const XML_Char* text, int length) {
  auto& state = *static_cast<WalkState*>(data);
  if (!state.failure.empty() || state.textDepth == 0 || state.textDepth != state.path.size()) {
    return;
  }
  // Tested before appending, so the buffer never holds more than the cap the reader gave.
  if (state.text.size() + static_cast<std::size_t>(length) > state.textCap) {
    Fail(state, "a field is too long");
    return;
  }
  state.text.append(text, static_cast<std::size_t>(length));
}

// No media server needs a DTD; refusing entity declarations keeps entity expansion (and its blow-ups) out.
void OnEntityDeclaration(void* data, const XML_Char* /*name*/, int /*parameterEntity*/,
                         const XML_Char* /*value*/, int /*valueLength*/, const XML_Char* /*base*/,
                         const XML_Char* /*systemId*/, const XML_Char* /*publicId*/,
                         const XML_Char* /*notation*/) {
  Fail(*static_cast<WalkState*>(data), "entity declarations are not accepted");
}

// Parses the whole document in one call. On false, error says why, but the reader may have seen
// part of the document by then, so callers must throw away what it gathered.
bool WalkXml(const std::string& document, std::size_t maxSize, const XmlReader& reader, std::string& error) {
  if (document.size() > maxSize) {
    error = "document too large";
    return false;
  }
  // The unique_ptr frees the parser on every return below. A null encoding leaves the choice to
  // the document's own declaration, or to Expat's default.
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                            &XML_ParserFree);
  if (parser == nullptr) {
    error = "out of memory";
    return false;
  }
  WalkState state;
  state.parser = parser.get();
  state.reader = &reader;
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDeclaration);
  const bool parsed =
      XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE) == XML_STATUS_OK;
  // Looked at before parsed: after a stop Expat itself reports only that parsing was aborted,
  // while failure holds the real reason.
  if (!state.failure.empty()) {
    error = state.failure;
    return false;
  }
  if (!parsed) {
    error = std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
            std::to_string(XML_GetCurrentLineNumber(parser.get()));
    return false;
  }
  return true;
}

// The last entry is the element itself, so its parent is the one before. The root has no parent
// and gives false.
bool ParentIs(const ElementPath& path, const char* name) {
  return path.size() >= 2 && path[path.size() - 2] == name;
}

// The path (never empty for a URL with an authority) and the query (with its '?') of a URL or a reference;
// the fragment dropped. False for a scheme without "//", which names no place on an HTTP server.
struct Reference {
  bool hasAuthority = false;
  // True even for a lone '?', which replaces the base's query where a reference with no '?' and no
  // path inherits it.
  bool hasQuery = false;
  std::string path;
  std::string query;
};

bool SplitReference(const std::string& text, Reference& out) {
  std::string rest = text.substr(0, text.find('#'));
  std::size_t i = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0])) != 0) {
    std::size_t j = 1;
    while (j < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[j])) != 0 || rest[j] == '+' ||
                               rest[j] == '-' || rest[j] == '.')) {
      ++j;
    }
    // Only a colon straight after a run of scheme characters marks a scheme. In "ctl/a:b" the run
    // ends at the '/', so the text is read as a relative path.
    if (j < rest.size() && rest[j] == ':') {
      if (rest.compare(j + 1, 2, "//") != 0) {
        return false;
      }
      i = j + 1;
    }
  }
  if (rest.compare(i, 2, "//") == 0) {
    out.hasAuthority = true;
    i = rest.find_first_of("/?", i + 2);
    // Nothing after the authority: i moves to the end, so path and query come out empty and the
    // path becomes "/" below.
    if (i == std::string::npos) {
      i = rest.size();
    }
  }
  const std::size_t question = rest.find('?', i);
  out.hasQuery = question != std::string::npos;
  out.path = rest.substr(i, out.hasQuery ? question - i : std::string::npos);
  out.query = out.hasQuery ? rest.substr(question) : std::string();
  if (out.hasAuthority && out.path.empty()) {
    out.path = "/";
  }
  return true;
}

// "." and ".." segments resolved (RFC 3986, 5.2.4).
std::string RemoveDotSegments(const std::string& path) {
  // Consumes path from the left and builds out. With "/dev/x/../ctl", out grows to "/dev/x",
  // "/../" cuts it back to "/dev", and "/ctl" is added: "/dev/ctl". Surplus ".." segments find out
  // empty and change nothing, so the result cannot climb above the root.
  std::string out;
  std::size_t i = 0;
  const std::size_t size = path.size();
  // at tests for text at position i with anything behind it, while rest needs it to be all that is
  // left. Hence "/.." at the very end has a branch of its own and "/..x" counts as an ordinary
  // segment.
  const auto at = [&](const char* text) { return path.compare(i, std::strlen(text), text) == 0; };
  const auto rest = [&](const char* text) { return path.compare(i, std::string::npos, text) == 0; };
  const auto dropLastSegment = [&]() {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (i < size) {
    if (at("../")) {
      i += 3;
    } else if (at("./") || at("/./")) {
      // "./" goes; "/./" becomes "/".
      i += 2;
    } else if (rest("/.")) {
      out += '/';
      i = size;
    } else if (at("/../")) {
      // Steps over "/.." but leaves the second '/' to begin the next segment.
      i += 3;
      dropLastSegment();
    } else if (rest("/..")) {
      dropLastSegment();
      out += '/';
      i = size;
    } else if (rest(".") || rest("..")) {
      i = size;
    } else {
      // A leading '/' belongs to the segment it opens, so the search starts behind it. That also
      // moves i forward by at least one character each time, which ends the loop.
      std::size_t next = path.find('/', path[i] == '/' ? i + 1 : i);
      if (next == std::string::npos) {
        next = size;
      }
      out.append(path, i, next - i);
      i = next;
    }
  }
  return out;
}

// Path and query of reference resolved against base (RFC 3986, 5.2.2), leaving the authority out.
std::string ResolvePathAndQuery(const std::string& base, const std::string& reference) {
  Reference ref;
  if (!SplitReference(reference, ref)) {
    return "";
  }
  std::string path;
  std::string query = ref.query;
  // An authority or a leading '/' makes the path absolute, so the base plays no part.
  if (ref.hasAuthority || (!ref.path.empty() && ref.path[0] == '/')) {
    path = RemoveDotSegments(ref.path);
  } else {
    Reference from;
    if (!SplitReference(base, from)) {
      from = Reference();
    }
    // With no path of its own the reference means the base document, and the base's query stays
    // unless the reference brings one.
    if (ref.path.empty()) {
      path = from.path;
      if (!ref.hasQuery) {
        query = from.query;
      }
    } else {
      // The base's last segment names a file, so only the part up to and including its last '/' is
      // kept in front of the reference.
      const std::size_t slash = from.path.rfind('/');
      path = RemoveDotSegments(
          (slash == std::string::npos ? std::string("/") : from.path.substr(0, slash + 1)) + ref.path);
    }
  }
  if (path.empty() || path[0] != '/') {
    path.insert(0, "/");
  }
  return path + query;
}

// A ui4 as SOAP writes it; 0 for anything else.
unsigned ParseUnsigned(const std::string& text) {
  const std::string digits = Trim(text);
  // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; the range is tested
  // at the end.
  if (digits.empty() || digits.size() > 10) {
    return 0;
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      return 0;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 0xffffffffU ? 0 : static_cast<unsigned>(value);
}

// Reads up to maxDigits decimal digits at text[i]; false when there are none or more.
bool ReadDigits(const std::string& text, std::size_t& i, std::size_t maxDigits, std::uint64_t& value,
                std::size_t& count) {
  value = 0;
  count = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // On false i may stand in the middle of the number, so callers give up rather than read on
    // from there.
    if (++count > maxDigits) {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    ++i;
  }
  return count > 0;
}

// A res duration, "H+:MM:SS" with ".F+" or ".F0/F1" after it; -1 when it is not one.
double ParseDuration(const std::string& attribute) {
  const std::string text = Trim(attribute);
  std::size_t i = 0;
  std::size_t count = 0;
  std::uint64_t hours = 0;
  std::uint64_t minutes = 0;
  std::uint64_t seconds = 0;
  // The || chain reads strictly left to right: each i++ steps over a colon just checked, and the
  // size test comes before each access. Hours may have nine digits, minutes and seconds two at
  // most and below 60.
  if (!ReadDigits(text, i, 9, hours, count) || i >= text.size() || text[i++] != ':' ||
      !ReadDigits(text, i, 2, minutes, count) || minutes >= 60 || i >= text.size() || text[i++] != ':' ||
      !ReadDigits(text, i, 2, seconds, count) || seconds >= 60) {
    return -1;
  }
  double fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::uint64_t numerator = 0;
    if (!ReadDigits(text, i, 9, numerator, count)) {
      return -1;
    }
    if (i < text.size() && text[i] == '/') {
      ++i;
      std::uint64_t denominator = 0;
      std::size_t denominatorDigits = 0;
      // A numerator below the denominator keeps the fraction under one second and also rules out
      // dividing by zero. "0:00:10.1/4" gives 10.25.
      if (!ReadDigits(text, i, 9, denominator, denominatorDigits) || numerator >= denominator) {
        return -1;
      }
      fraction = static_cast<double>(numerator) / static_cast<double>(denominator);
    } else {
      // Scaled by the number of digits read, so leading zeros count: ".050" is 50 / 10^3 = 0.05.
      fraction = static_cast<double>(numerator) / std::pow(10.0, static_cast<double>(count));
    }
  }
  // Anything left over, such as a unit or a second fraction, makes the whole value invalid.
  if (i != text.size()) {
    return -1;
  }
  return static_cast<double>(hours * 3600 + minutes * 60 + seconds) + fraction;
}

// The MIME type of a protocolInfo "http-get:*:MIME:ADDITIONAL"; false for other transports.
bool HttpGetMime(const std::string& protocolInfo, std::string& mime) {
  const std::string text = Trim(protocolInfo);
  const std::size_t first = text.find(':');
  // "http-get" has eight characters, so the first colon must stand at 8. For
  // "http-get:*:audio/mpeg:*" the colons are at 8, 10 and 21, and the ten characters from 11 on
  // are the type.
  if (first != 8 || !equalsIgnoringCase(text.data(), "http-get", 8)) {
    return false;
  }
  const std::size_t second = text.find(':', first + 1);
  const std::size_t third = second == std::string::npos ? second : text.find(':', second + 1);
  if (third == std::string::npos) {
    return false;
  }
  mime = text.substr(second + 1, third - second - 1);
  // A wildcard type is still a usable http-get resource, so the answer stays true with an empty
  // mime.
  if (mime == "*") {
    mime.clear();
  }
  return true;
}

// A res that marks itself a thumbnail: DLNA.ORG_PN=JPEG_TN or PNG_TN in its protocolInfo's fourth field.
bool IsThumbnailRes(const std::string& protocolInfo) {
  // Needs a protocolInfo with three colons, because a search that fails gives npos, and npos + 1
  // starts again at 0. DidlReader asks only after HttpGetMime has found all three.
  const std::size_t third = protocolInfo.find(':', protocolInfo.find(':', protocolInfo.find(':') + 1) + 1);
  if (third == std::string::npos) {
    return false;
  }
  const std::string additional = protocolInfo.substr(third + 1);
  for (const char* profile : {"DLNA.ORG_PN=JPEG_TN", "DLNA.ORG_PN=PNG_TN"}) {
    const std::size_t at = additional.find(profile);
    const std::size_t end = at + std::strlen(profile);
    // The profile name must end here, at ';' or at the end of the text, so a longer name that
    // merely begins with JPEG_TN does not count.
    if (at != std::string::npos && (end == additional.size() || additional[end] == ';')) {
      return true;
    }
  }
  return false;
}

// A size or a count in plain digits (up to 18, so it fits); -1 for anything else.
long long ParseCount(const std::string& attribute) {
  const std::string text = Trim(attribute);
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return -1;
  }
  return std::stoll(text);
}

// "1920x1080": digits, 'x', digits; else empty.
std::string ParseResolution(const std::string& attribute) {
  const std::string text = Trim(attribute);
  // Splits at the first 'x'; a second one lands in the right part and fails the digit test. Each
  // side takes one to six digits.
  const std::size_t x = text.find('x');
  const auto digits = [](const std::string& part) {
    return !part.empty() && part.size() <= 6 &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return x != std::string::npos && digits(text.substr(0, x)) && digits(text.substr(x + 1)) ? text : "";
}

// The <item>s and <container>s of a DIDL-Lite document, which lists them side by side; anything nested inside
// one of them is part of it, not an entry of its own.
class DidlReader {
 public:
  // Holds a reference, so the BrowseResult must outlive the reader. Its start and end are meant
  // for one WalkXml pass.
  explicit DidlReader(BrowseResult& result) : result_(result) {}

  // objectDepth_ tells where the walk is. With <item> at depth 2 it becomes 2, only elements at
  // depth 3 are read as its properties, and the deeper ones are ignored until the item closes.
  std::size_t start(const ElementPath& path, const XML_Char** attributes) {
    const std::string& name = path.back();
    const std::size_t depth = path.size();
    if (objectDepth_ == 0) {
      if (name == "item" || name == "container") {
        // Everything gathered for the previous entry is reset here, as its folder_ or item_ may
        // have been moved from.
        objectDepth_ = depth;
        isItem_ = name == "item";
        id_ = Attribute(attributes, "id");
        title_.clear();
        haveTitle_ = false;
        item_ = MediaItem();
        folder_ = MediaFolder();
        folder_.childCount = ParseCount(Attribute(attributes, "childCount"));
        class_.clear();
        art_.clear();
        thumbnail_.clear();
        pendingRes_ = false;
      }
      return 0;
    }
    if (depth != objectDepth_ + 1) {
      return 0;
    }
    // The first title counts even when empty, but an empty class or albumArtURI leaves room for a
    // later one. end repeats these tests, because it is also called for elements whose text was
    // not asked for.
    if ((name == "title" && !haveTitle_) || (name == "class" && class_.empty()) ||
        (name == "albumArtURI" && art_.empty())) {
      return kMaxField;
    }
    if (name == "res" && isItem_ && HttpGetMime(Attribute(attributes, "protocolInfo"), pending_.mimeType)) {
      pendingThumbnail_ = IsThumbnailRes(Attribute(attributes, "protocolInfo"));
      // One URL is kept of each kind, the first thumbnail and the first other resource; later ones
      // are skipped without their text being collected.
      if (pendingThumbnail_ ? !thumbnail_.empty() : !item_.url.empty()) {
        return 0;
      }
      pending_.durationSeconds = ParseDuration(Attribute(attributes, "duration"));
      pending_.sizeBytes = ParseCount(Attribute(attributes, "size"));
      pending_.resolution = ParseResolution(Attribute(attributes, "resolution"));
      // Tells end that the closing res is one accepted here. Others leave it false, so their end
      // changes nothing.
      pendingRes_ = true;
      return kMaxField;
    }
    return 0;
  }

  void end(const ElementPath& path, const std::string& text) {
    const std::size_t depth = path.size();
    if (objectDepth_ == 0) {
      return;
    }
    const std::string& name = path.back();
    if (depth == objectDepth_ + 1) {
      if (name == "title" && !haveTitle_) {
        title_ = Trim(text);
        haveTitle_ = true;
      } else if (name == "class" && class_.empty()) {
        class_ = Trim(text);
      } else if (name == "albumArtURI" && art_.empty()) {
        art_ = Trim(text);
      } else if (name == "res" && pendingRes_) {
        // A res without a URL makes way for the next.
        pendingRes_ = false;
        const std::string url = Trim(text);
        if (url.empty()) {
          return;
        }
        if (pendingThumbnail_) {
          thumbnail_ = url;
          thumbnailRes_ = pending_;
        } else {
          item_.url = url;
          item_.mimeType = pending_.mimeType;
          item_.durationSeconds = pending_.durationSeconds;
          item_.sizeBytes = pending_.sizeBytes;
          item_.resolution = pending_.resolution;
        }
      }
    } else if (depth == objectDepth_) {
      // Back to 0, so the next <item> or <container> can open an entry.
      objectDepth_ = 0;
      // For an item, albumArtURI wins over a thumbnail res. A container takes art_ alone, since
      // its res elements are not read.
      const std::string art = art_.empty() ? thumbnail_ : art_;
      if (!isItem_) {
        folder_.id = id_;
        folder_.title = title_;
        folder_.upnpClass = class_;
        folder_.thumbnailUrl = art_;
        // The pair is (is a folder, index in its own vector). The size is taken before push_back,
        // so it is the index the new entry is about to get.
        result_.order.emplace_back(true, result_.containers.size());
        result_.containers.push_back(std::move(folder_));
      } else {
        if (item_.url.empty() && !thumbnail_.empty()) {
          // Only a thumbnail to GET: it is what the server offers.
          item_.url = thumbnail_;
          item_.mimeType = thumbnailRes_.mimeType;
          item_.sizeBytes = thumbnailRes_.sizeBytes;
          item_.resolution = thumbnailRes_.resolution;
        }
        // An item without any http-get URL is dropped, so there can be fewer entries than the
        // server's NumberReturned says.
        if (!item_.url.empty()) {
          item_.id = id_;
          item_.title = title_;
          item_.upnpClass = class_;
          item_.thumbnailUrl = art;
          result_.order.emplace_back(false, result_.items.size());
          result_.items.push_back(std::move(item_));
        }
      }
      class_.clear();
    }
  }

 private:
  BrowseResult& result_;
  // Depth of the item or container being read, 0 between them.
  std::size_t objectDepth_ = 0;
  bool isItem_ = false;
  std::string id_;
  std::string title_;
  bool haveTitle_ = false;
  std::string class_;
  std::string art_;
  std::string thumbnail_;
  MediaItem item_;
  MediaFolder folder_;
  // An http-get res is open; what its attributes said waits for its URL.
  bool pendingRes_ = false;
  bool pendingThumbnail_ = false;
  MediaItem pending_;
  // The attributes that came with thumbnail_, kept in case it turns out to be the item's only URL.
  MediaItem thumbnailRes_;
};

// The arguments go in as they are, so callers must pass finished XML with its values already
// through XmlEscape.
std::string ContentDirectoryCall(const char* action, const std::string& arguments) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + arguments +
         "</u:" + action + "></s:Body></s:Envelope>\r\n";
}

// The fault of a SOAP answer in plain words: errorDescription (or faultstring) with its UPnP error code.
struct SoapFault {
  bool fault = false;
  std::string faultString;
  std::string errorCode;
  std::string errorDescription;

  // "No such object" with code 701 reads "No such object (UPnP error 701)". Without any
  // description the text is still not empty, so a fault always leaves an error to show.
  std::string text() const {
    std::string out = !errorDescription.empty() ? errorDescription
                      : !faultString.empty()    ? faultString
                                                : std::string("SOAP fault");
    if (!errorCode.empty()) {
      out += " (UPnP error " + errorCode + ")";
    }
    return out;
  }
};

}  // namespace

// Escapes both kinds of quotes too, so the result fits element text and attribute values alike.
// Escaping twice would show: "&amp;" becomes "&amp;amp;".
std::string XmlEscape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One device a line, as URL, tab, friendly name; without a tab the name is empty. Lines that do
// not start with the loopback prefix, hold a blank or control character in the URL, or have no
// valid port are skipped without a word, empty lines among them.
std::vector<MediaServer> ParseDeviceList(const std::string& list) {
  static constexpr char kPrefix[] = "http://127.0.0.1:";
  static constexpr std::size_t kPrefixLength = sizeof kPrefix - 1;
  std::vector<MediaServer> servers;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string::npos) {
      end = list.size();
    }
    std::string line = list.substr(start, end - start);
    // One past the line break, or past the end of the list when there is none, which ends the
    // loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t tab = line.find('\t');
    MediaServer server;
    server.descriptionUrl = line.substr(0, tab);
    server.friendlyName = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    const std::string& url = server.descriptionUrl;
    // The path goes into request lines as it is.
    if (url.compare(0, kPrefixLength, kPrefix) != 0 || std::any_of(url.begin(), url.end(), [](char c) {
          return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
        })) {
      continue;
    }
    const std::size_t pathStart = url.find_first_of("/?#", kPrefixLength);
    // With no path, pathStart is npos and the length becomes huge; substr cuts it to what is
    // there.
    if (!ParsePort(url.substr(kPrefixLength, pathStart - kPrefixLength), server.port)) {
      continue;
    }
    server.path = pathStart == std::string::npos ? std::string() : url.substr(pathStart);
    // Drops the fragment, which is never sent to a server. When there is no '#', min turns npos
    // into the size and erase removes nothing.
    server.path.erase(std::min(server.path.find('#'), server.path.size()));
    // A URL may go from the port straight to a query: "?id=1" becomes "/?id=1".
    if (server.path.empty() || server.path[0] != '/') {
      server.path.insert(0, "/");
    }
    server.path = EncodeUnsafe(server.path);
    servers.push_back(std::move(server));
  }
  return servers;
}

// Gives path and query only; any host in the description is dropped. Empty when the description
// cannot be read, has no ContentDirectory service with a control URL, or that URL cannot be
// resolved.
std::string ContentDirectoryControlPath(const std::string& description, const std::string& descriptionUrl) {
  std::string urlBase;
  std::string serviceType;
  std::string controlUrl;
  std::string found;
  XmlReader reader;
  reader.start = [&](const ElementPath& path, const XML_Char** /*attributes*/) -> std::size_t {
    const std::string& name = path.back();
    if (name == "service" && ParentIs(path, "serviceList")) {
      // Cleared for every service, so that one lacking a controlURL cannot borrow its
      // predecessor's.
      serviceType.clear();
      controlUrl.clear();
      return 0;
    }
    // URLBase counts only as a direct child of the root element, hence the depth of 2.
    if ((name == "URLBase" && path.size() == 2) ||
        ((name == "serviceType" || name == "controlURL") && ParentIs(path, "service"))) {
      return kMaxField;
    }
    return 0;
  };
  reader.end = [&](const ElementPath& path, const std::string& text) {
    const std::string& name = path.back();
    if (name == "URLBase" && path.size() == 2) {
      urlBase = Trim(text);
    } else if (name == "serviceType" && ParentIs(path, "service")) {
      serviceType = Trim(text);
    } else if (name == "controlURL" && ParentIs(path, "service")) {
      controlUrl = Trim(text);
    } else if (name == "service" && ParentIs(path, "serviceList") && found.empty() && !controlUrl.empty() &&
               serviceType.compare(0, sizeof kContentDirectoryType - 1, kContentDirectoryType) == 0) {
      // Decided when the service closes, as serviceType and controlURL may come in either order.
      // The first match stays.
      found = controlUrl;
    }
  };
  std::string error;
  if (!WalkXml(description, kMaxDescription, reader, error) || found.empty()) {
    return "";
  }
  // Resolved after the walk, so it does not matter where URLBase stands in the document. Without
  // one, references are relative to the description's own URL.
  const std::string path = ResolvePathAndQuery(urlBase.empty() ? descriptionUrl : urlBase, found);
  return path.empty() ? path : EncodeUnsafe(path);
}

std::string BrowseRequestBody(const std::string& objectId, unsigned startingIndex, unsigned requestedCount) {
  return ContentDirectoryCall(
      "Browse", "<ObjectID>" + XmlEscape(objectId) +
                    "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*"
                    "</Filter><StartingIndex>" +
                    std::to_string(startingIndex) + "</StartingIndex><RequestedCount>" +
                    std::to_string(requestedCount) + "</RequestedCount><SortCriteria></SortCriteria>");
}

// criteria is raw text such as TitleContainsCriteria returns; its quotes are escaped for XML here
// and nowhere earlier.
std::string SearchRequestBody(const std::string& containerId, const std::string& criteria,
                              unsigned startingIndex, unsigned requestedCount) {
  return ContentDirectoryCall(
      "Search", "<ContainerID>" + XmlEscape(containerId) + "</ContainerID><SearchCriteria>" +
                    XmlEscape(criteria) + "</SearchCriteria><Filter>*</Filter><StartingIndex>" +
                    std::to_string(startingIndex) + "</StartingIndex><RequestedCount>" +
                    std::to_string(requestedCount) + "</RequestedCount><SortCriteria></SortCriteria>");
}

std::string SearchCapabilitiesRequestBody() { return ContentDirectoryCall("GetSearchCapabilities", ""); }

// Backslash and quote get a backslash, so the text cannot end the quoted string early: 7" mix
// becomes dc:title contains "7\" mix". XML escaping is a separate, later step.
std::string TitleContainsCriteria(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
    }
    quoted += c;
  }
  return "dc:title contains \"" + quoted + "\"";
}

SearchCapabilities ParseSearchCapabilities(const std::string& soap) {
  SearchCapabilities result;
  SoapFault fault;
  // Tells an empty SearchCaps, which is a valid answer, from none at all, which is an error.
  bool haveCaps = false;
  // Maps element names to the strings that receive them. A string is filled while still empty, so
  // the first value that is not blank wins, wherever the envelope has it.
  const std::pair<const char*, std::string*> fields[] = {{"SearchCaps", &result.caps},
                                                         {"faultstring", &fault.faultString},
                                                         {"errorCode", &fault.errorCode},
                                                         {"errorDescription", &fault.errorDescription}};
  XmlReader reader;
  reader.start = [&](const ElementPath& path, const XML_Char** /*attributes*/) -> std::size_t {
    const std::string& name = path.back();
    if (name == "Fault") {
      fault.fault = true;
    }
    for (const auto& [field, value] : fields) {
      if (name == field && value->empty()) {
        return kMaxField;
      }
    }
    return 0;
  };
  reader.end = [&](const ElementPath& path, const std::string& text) {
    const std::string& name = path.back();
    haveCaps = haveCaps || name == "SearchCaps";
    for (const auto& [field, value] : fields) {
      if (name == field && value->empty()) {
        *value = Trim(text);
      }
    }
  };
  std::string error;
  if (!WalkXml(soap, kMaxDescription, reader, error)) {
    // The walk may have stored the capabilities before it failed, so they are cleared to keep
    // error and data apart.
    result.caps.clear();
    result.error = "unreadable SOAP answer: " + error;
  } else if (fault.fault) {
    result.caps.clear();
    result.error = fault.text();
  } else if (!haveCaps) {
    result.error = "no SearchCaps in the answer";
  } else {
    result.ok = true;
  }
  return result;
}

// Compares whole entries of the comma-separated list: "dc:creator, dc:title" matches after
// trimming, while "dc:titleSort" would not. An empty list gives false.
bool CanSearchTitles(const std::string& caps) {
  std::size_t start = 0;
  // <= lets an empty last entry through once; comma + 1 then lies past the size and ends the loop.
  while (start <= caps.size()) {
    std::size_t comma = caps.find(',', start);
    if (comma == std::string::npos) {
      comma = caps.size();
    }
    const std::string property = Trim(caps.substr(start, comma - start));
    if (property == "*" || property == "dc:title") {
      return true;
    }
    start = comma + 1;
  }
  return false;
}

BrowseResult ParseBrowseResponse(const std::string& soap) {
  BrowseResult result;
  bool fault = false;
  bool haveResult = false;
  std::string didl;
  std::string numberReturned;
  std::string totalMatches;
  std::string faultString;
  std::string errorCode;
  std::string errorDescription;
  // The first of each, wherever the envelope has it.
  const std::pair<const char*, std::string*> fields[] = {{"NumberReturned", &numberReturned},
                                                         {"TotalMatches", &totalMatches},
                                                         {"faultstring", &faultString},
                                                         {"errorCode", &errorCode},
                                                         {"errorDescription", &errorDescription}};
  XmlReader reader;
  reader.start = [&](const ElementPath& path, const XML_Char** /*attributes*/) -> std::size_t {
    const std::string& name = path.back();
    if (name == "Fault") {
      fault = true;
    } else if (name == "Result") {
      // Only the first Result is collected, even if it is empty, since a large second one would
      // cost memory for nothing.
      return haveResult ? 0 : kMaxSoap;
    }
    for (const auto& [field, value] : fields) {
      if (name == field && value->empty()) {
        return kMaxField;
      }
    }
    return 0;
  };
  reader.end = [&](const ElementPath& path, const std::string& text) {
    const std::string& name = path.back();
    if (name == "Result" && !haveResult) {
      haveResult = true;
      // Expat has already undone one level of escaping, so "&lt;item" in the envelope is "<item"
      // here and the text can be parsed as XML.
      didl = text;
      return;
    }
    for (const auto& [field, value] : fields) {
      if (name == field && value->empty()) {
        *value = Trim(text);
      }
    }
  };
  std::string error;
  if (!WalkXml(soap, kMaxSoap, reader, error)) {
    result.error = "unreadable SOAP answer: " + error;
    return result;
  }
  // Tested before the missing Result, as a fault has none and the server's own reason says more.
  if (fault) {
    SoapFault described;
    described.faultString = faultString;
    described.errorCode = errorCode;
    described.errorDescription = errorDescription;
    result.error = described.text();
    return result;
  }
  if (!haveResult) {
    result.error = "no Result in the answer";
    return result;
  }
  // The server's own figures, with 0 for one that is missing or malformed. They are not recounted
  // from the entries read.
  result.numberReturned = ParseUnsigned(numberReturned);
  result.totalMatches = ParseUnsigned(totalMatches);
  // Some servers answer an empty folder with an empty Result rather than an empty DIDL-Lite.
  if (!Trim(didl).empty()) {
    DidlReader didlReader(result);
    XmlReader walker;
    walker.start = [&](const ElementPath& path, const XML_Char** attributes) {
      return didlReader.start(path, attributes);
    };
    walker.end = [&](const ElementPath& path, const std::string& text) { didlReader.end(path, text); };
    if (!WalkXml(didl, kMaxSoap, walker, error)) {
      // Entries read before the failure are removed, so a failed answer never shows half a folder.
      result.items.clear();
      result.containers.clear();
      result.order.clear();
      result.error = "unreadable DIDL-Lite in the Result: " + error;
      return result;
    }
  }
  result.ok = true;
  return result;
}

// Returns the content without its surrounding quotes, which callers add. The output is valid UTF-8
// whatever bytes come in.
std::string JsonString(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence whole and in its shortest form (no surrogates, nothing past U+10FFFF), or U+FFFD.
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // Only the second byte has a narrower range. E0 needs at least A0, or the sequence would be
      // longer than necessary; ED stops at 9F, as ED A0 80 would be the surrogate U+D800. F0 and
      // F4 are bounded likewise at U+10000 and U+10FFFF.
      low = c == 0xE0 ? 0xA0 : 0x80;
      high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      low = c == 0xF0 ? 0x90 : 0x80;
      high = c == 0xF4 ? 0x8F : 0xBF;
    }
    // length stays 0 for a byte that cannot start a sequence, and a sequence cut off by the end of
    // the text is not whole either.
    bool whole = length > 0 && i + length <= size;
    for (std::size_t k = 1; whole && k < length; ++k) {
      const unsigned next = bytes[i + k];
      whole = next >= (k == 1 ? low : 0x80U) && next <= (k == 1 ? high : 0xBFU);
    }
    if (whole) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so reading picks up again at once: E2 82 41 gives two U+FFFD
      // and then "A", not a swallowed letter.
      ++i;
    }
  }
  return out;
}

namespace {

// Writes a comma first, so the object must already have a member. An empty value leaves the member
// out; name goes in unescaped and has to be plain.
void AddJsonField(std::string& json, const char* name, const std::string& value) {
  if (!value.empty()) {
    json += std::string(",\"") + name + "\":\"" + JsonString(value) + "\"";
  }
}

// Negative means unknown, as ParseCount reports it, and leaves the member out; 0 is a real value
// and is written.
void AddJsonNumber(std::string& json, const char* name, long long value) {
  if (value >= 0) {
    json += std::string(",\"") + name + "\":" + std::to_string(value);
  }
}

}  // namespace

// start is the caller's offset, echoed so a page can be placed in the whole. The index in each
// order pair points into containers or items, so those vectors must not be changed apart from
// order.
std::string BrowsePageJson(const BrowseResult& result, unsigned start) {
  std::string json = "{\"start\":" + std::to_string(start) +
                     ",\"returned\":" + std::to_string(result.numberReturned) +
                     ",\"total\":" + std::to_string(result.totalMatches) + ",\"entries\":[";
  bool first = true;
  for (const auto& [isFolder, index] : result.order) {
    json += first ? "\n" : ",\n";
    first = false;
    if (isFolder) {
      const MediaFolder& folder = result.containers[index];
      json += "{\"kind\":\"folder\",\"id\":\"" + JsonString(folder.id) + "\",\"title\":\"" +
              JsonString(folder.title) + "\"";
      AddJsonField(json, "class", folder.upnpClass);
      AddJsonNumber(json, "childCount", folder.childCount);
      AddJsonField(json, "thumbnail", folder.thumbnailUrl);
    } else {
      const MediaItem& item = result.items[index];
      json += "{\"kind\":\"item\",\"id\":\"" + JsonString(item.id) + "\",\"title\":\"" +
              JsonString(item.title) + "\"";
      AddJsonField(json, "class", item.upnpClass);
      AddJsonField(json, "url", item.url);
      AddJsonField(json, "mime", item.mimeType);
      // Leaves out the -1 of an unknown duration and also NaN, which fails every comparison. Below
      // 1e12 the text needs 17 characters at most, well within the buffer.
      if (item.durationSeconds >= 0 && item.durationSeconds < 1e12) {
        char seconds[32];
        (void)std::snprintf(seconds, sizeof seconds, "%.3f", item.durationSeconds);
        json += std::string(",\"duration\":") + seconds;
      }
      AddJsonNumber(json, "size", item.sizeBytes);
      AddJsonField(json, "resolution", item.resolution);
      AddJsonField(json, "thumbnail", item.thumbnailUrl);
    }
    json += "}";
  }
  json += "]}\n";
  return json;
}

// Two lines for each item with a URL: #EXTINF with seconds and title, then the URL. Seconds are
// rounded down, so 205.9 becomes 205, and an unknown duration is written as -1.
std::string M3uPlaylist(const std::vector<MediaItem>& items) {
  std::string out = "#EXTM3U\n";
  for (const MediaItem& item : items) {
    if (item.url.empty()) {
      continue;
    }
    // Within range of a long long (and NaN excluded) before the cast.
    const long long seconds = item.durationSeconds >= 0 && item.durationSeconds < 1e15
                                  ? std::llround(std::floor(item.durationSeconds))
                                  : -1;
    out += "#EXTINF:" + std::to_string(seconds) + ",";
    for (const char c : item.title) {
      if (c == ',') {
        // The comma separates duration and title on this line, so one inside the title becomes
        // U+201A, which looks much the same.
        out += "\xE2\x80\x9A";
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        // A line break in a title would otherwise end the #EXTINF line, and its remainder would be
        // read as a URL.
        out += ' ';
      } else {
        out += c;
      }
    }
    out += '\n';
    // A line that begins with '#' would be read as a comment, and the next URL paired with this title.
    std::string url = EncodeUnsafe(item.url);
    // url has a first character here: empty URLs were skipped above, and encoding never shortens a
    // text.
    if (url[0] == '#') {
      url.replace(0, 1, "%23");
    }
    out += url + '\n';
  }
  return out;
}

}  // namespace obgw::client
