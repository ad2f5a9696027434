// What `obgw-client serve` reads from the media servers behind the gateway:
// the gateway's device list, a server's device description (where its
// ContentDirectory listens) and the answers to a Browse, made into
// playlists. These are documents from remote servers, so the parsers take
// any bytes: sizes and nesting are capped, DTDs are refused.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace obgw::client {

struct MediaServer {
  // As the gateway listed it: "http://127.0.0.1:8200/rootDesc.xml".
  std::string descriptionUrl;
  int port = 0;
  // Path and query of descriptionUrl ("/rootDesc.xml"), bytes beyond ASCII percent-encoded.
  std::string path;
  std::string friendlyName;
};

// The gateway's DeviceList value (lines "http://127.0.0.1:PORT/path TAB name LF"); malformed lines skipped.
std::vector<MediaServer> ParseDeviceList(const std::string& list);

// From a UPnP device description: the controlURL of the service whose serviceType begins with
// "urn:schemas-upnp-org:service:ContentDirectory:" (in the root device or any embedded device; the first in
// document order), as a path ("/ctl/ContentDir"): resolved against <URLBase> when present, else against
// descriptionUrl; only the path+query is returned (the host is always the server's own), with bytes that
// cannot be in a request line (controls, space, non-ASCII) percent-encoded. Empty when there is none or the
// XML is malformed.
std::string ContentDirectoryControlPath(const std::string& description, const std::string& descriptionUrl);

// The SOAP body of a ContentDirectory:1 Browse, BrowseDirectChildren, Filter "*", of objectId (XML-escaped).
// It goes with the header SOAPACTION: "urn:schemas-upnp-org:service:ContentDirectory:1#Browse".
std::string BrowseRequestBody(const std::string& objectId, unsigned startingIndex, unsigned requestedCount);
// A Search under containerId with criteria (XML-escaped), Filter "*"; SOAPACTION ...#Search.
std::string SearchRequestBody(const std::string& containerId, const std::string& criteria,
                              unsigned startingIndex, unsigned requestedCount);
// GetSearchCapabilities, no arguments; SOAPACTION ...#GetSearchCapabilities.
std::string SearchCapabilitiesRequestBody();
// The criteria `dc:title contains "TEXT"`, with '"' and '\' in text escaped as the ContentDirectory's string
// grammar wants them (\" and \\), so that no text ends the string early.
std::string TitleContainsCriteria(const std::string& text);

// The SearchCaps of a GetSearchCapabilitiesResponse ("dc:title,upnp:artist", "*", or empty: no Search); ok
// false for a fault or an answer that cannot be read.
struct SearchCapabilities {
  bool ok = false;
  std::string caps;
  std::string error;
};
SearchCapabilities ParseSearchCapabilities(const std::string& soap);
// Whether caps let a Search on dc:title go ("*" or a list naming dc:title).
bool CanSearchTitles(const std::string& caps);

struct MediaItem {
  std::string id;
  std::string title;
  std::string url;
  std::string mimeType;
  // -1 when the server gave none.
  double durationSeconds = -1;
  // "object.item.videoItem.movie"; empty when the server gave none.
  std::string upnpClass;
  // Of the played res; -1 when the server gave none.
  long long sizeBytes = -1;
  // "1920x1080" as the res gives it, else empty.
  std::string resolution;
  // upnp:albumArtURI, or else a res marked as a thumbnail (DLNA.ORG_PN=JPEG_TN or PNG_TN); empty when
  // neither.
  std::string thumbnailUrl;
};

struct MediaFolder {
  std::string id;
  std::string title;
  std::string upnpClass;
  // The childCount attribute; -1 when the server gave none.
  long long childCount = -1;
  std::string thumbnailUrl;
};

struct BrowseResult {
  bool ok = false;
  // A SOAP fault's errorDescription (or faultstring), with its UPnP error code when it has one, or why the
  // answer could not be read.
  std::string error;
  // <item>s with a <res> (the first res whose protocolInfo is http-get:*:MIME:*; its URL text, its duration
  // "H:MM:SS.mmm" parsed), in order.
  std::vector<MediaItem> items;
  std::vector<MediaFolder> containers;
  // Items and containers as the answer lists them: (true, index into containers) or (false, index into
  // items).
  std::vector<std::pair<bool, std::size_t>> order;
  unsigned numberReturned = 0;
  unsigned totalMatches = 0;
};

// A BrowseResponse (or SearchResponse) SOAP envelope: its <Result> (DIDL-Lite, carried escaped) unescaped and
// parsed.
BrowseResult ParseBrowseResponse(const std::string& soap);

// Text as XML character data or an attribute value: & < > " ' escaped.
std::string XmlEscape(const std::string& text);

// text as the inside of a JSON string: '"', '\\' and controls escaped, and bytes that are not UTF-8 replaced
// by U+FFFD, so that the document always parses, whatever a media server wrote.
std::string JsonString(const std::string& text);

// The JSON object the page reads for one page of a folder (or of search results): {"start", "returned",
// "total", "entries": [...]}, each entry {"kind": "folder"|"item", "id", "title", ...} in the answer's order;
// sizes, durations and child counts only where the server gave them, URLs as they stand in result (the
// caller has rewritten them or left them out).
std::string BrowsePageJson(const BrowseResult& result, unsigned start);

// "#EXTM3U\n" then per item "#EXTINF:<whole seconds or -1>,<title>\n<url>\n". Control characters in a title
// become spaces and its commas U+201A (which looks the same), so that no player splits the title; controls
// and spaces in a URL are percent-encoded, so that it stays one line. Items without a URL are left out.
std::string M3uPlaylist(const std::vector<MediaItem>& items);

}  // namespace obgw::client
